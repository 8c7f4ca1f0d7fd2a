# The warning set and sanitizer flags apply to every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2)
if(CORVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(CORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(CORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # The runtime's suppressions for uninstrumented system libraries, in every program and library
  # made after this point (a library's copy is left out of a program that has its own).
  add_library(corvane_tsan_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cc)
  link_libraries(corvane_tsan_suppressions)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()
# GCC's flow analysis sees the sanitizers' instrumentation and reports reads of uninitialized
# values that are not there (Boost.Beast's parser, under AddressSanitizer). The ordinary build
# keeps the warning, so the sanitizer builds can still treat every other warning as an error.
if(NOT CORVANE_SANITIZE STREQUAL "")
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# The fuzz build instruments every library for coverage and both sanitizers; only the fuzz
# executables link libFuzzer itself (fuzz/CMakeLists.txt).
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang; configure a fresh build folder")
  endif()
  if(NOT CORVANE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "CORVANE_FUZZ brings its own sanitizers; leave CORVANE_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  # Only clang sees these, in libstdc++ 12 and libsystemd's headers rather than in our code.
  add_compile_options(-Wno-deprecated-declarations -Wno-c99-extensions)
  add_link_options(-fsanitize=address,undefined)
endif()
