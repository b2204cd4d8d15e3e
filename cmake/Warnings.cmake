# Warnings for every target of the project.
add_compile_options(
  -Wall -Wextra -Wshadow -Wpointer-arith -Wcast-align -Wformat=2
  $<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:C>:-Wmissing-prototypes>
  $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
if(QUORVEL_WERROR)
  add_compile_options(-Werror)
endif()
