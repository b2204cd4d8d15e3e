# The tests of the Windows build run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), in a Wine
# prefix of the build folder, with one persistent wineserver that every test shares (started
# by the wine fixture, stopped after the last test): without it each Wine process starts a
# server of its own, seconds each.
set(QUORVEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(QUORVEL_WINE_ENVIRONMENT "WINEPREFIX=${QUORVEL_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
add_test(NAME win32.wineserver_start
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/support/wine.sh start ${QUORVEL_WINEPREFIX})
add_test(NAME win32.wineserver_stop
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/support/wine.sh stop ${QUORVEL_WINEPREFIX})
set_tests_properties(win32.wineserver_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(win32.wineserver_stop PROPERTIES FIXTURES_CLEANUP wine)

# Each test program is one ctest test under Wine (a Wine process costs far more than a test
# case); the cases that cannot hold on Windows are named in QUORVEL_WIN32_LEAVE_OUT_<target>
# with the reason beside them. The peers (ffmpeg, ffprobe, GStreamer) are Linux programs a
# Windows test cannot start: their tests skip (CI is unset for them), and the Linux peers read
# the Windows build's movies in win32.host instead.
function(gtest_discover_tests target)
  cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  set(filter "")
  if(QUORVEL_WIN32_LEAVE_OUT_${target})
    list(JOIN QUORVEL_WIN32_LEAVE_OUT_${target} ":" left_out)
    set(filter "--gtest_filter=-${left_out}")
  endif()
  add_test(NAME win32.${target} COMMAND ${target} --gtest_brief=1 ${filter})
  if(arg_PROPERTIES)
    set_tests_properties(win32.${target} PROPERTIES ${arg_PROPERTIES})
  endif()
  set_tests_properties(win32.${target} PROPERTIES TIMEOUT 1800 FIXTURES_REQUIRED wine
                       ENVIRONMENT "${QUORVEL_WINE_ENVIRONMENT};CI=")
endfunction()
