# KAVIROS_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the test that caused it.
option(KAVIROS_SANITIZE "Build with ASan and UBSan" OFF)
if(KAVIROS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Line tables are all a report needs: full debug information doubles
  # the build's time and its objects' size. lld links the large test
  # programs in a fraction of the time where it is installed.
  add_compile_options(-g1)
  find_program(KAVIROS_LLD ld.lld)
  if(KAVIROS_LLD AND NOT CMAKE_CROSSCOMPILING)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
