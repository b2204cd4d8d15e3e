# AddressSanitizer and UndefinedBehaviorSanitizer for the whole build.
if(QUORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for the whole build: the session's encoding thread, the encode queue and
# the call guards. It cannot be combined with AddressSanitizer.
if(QUORVEL_TSAN)
  if(QUORVEL_SANITIZE)
    message(FATAL_ERROR "QUORVEL_TSAN and QUORVEL_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
