# Every library of the program is built for libFuzzer's coverage and with AddressSanitizer and
# UndefinedBehaviorSanitizer, so that a fault in a reader stops the run where it happens; an
# undefined behaviour is as fatal as a bad address. Only the fuzz targets link libFuzzer itself.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FBCC_FUZZ needs clang for libFuzzer: configure with CC=clang CXX=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
