# corvane_package(NAME <package>
#                 [SOURCES <files...>]           the library corvane_<package>
#                 [TESTS <files...>]             the test executable <package>_test
#                 [GLOB [GLOB_DIRS <dirs...>]]   take every *.cc of the folder (and of the given
#                                                subfolders) instead: *_test.cc files are the
#                                                tests, the rest the library
#                 [EXCLUDE <regex>]              with GLOB: files to leave out of both
#                 DEPS <targets...>              linked publicly
#                 TEST_DEPS <targets...>)        extra libraries for the tests only
#
# Declares one package: a static library and, when there are tests, one GoogleTest executable
# registered with CTest. Include paths are rooted at src/ ("base/error.h") and the project root
# ("testing/...").
function(corvane_package)
  cmake_parse_arguments(PKG "GLOB" "NAME;EXCLUDE" "SOURCES;DEPS;TESTS;TEST_DEPS;GLOB_DIRS" ${ARGN})
  set(lib corvane_${PKG_NAME})
  if(PKG_GLOB)
    set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    foreach(dir ${PKG_GLOB_DIRS})
      list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    endforeach()
    file(GLOB files CONFIGURE_DEPENDS ${patterns})
    if(PKG_EXCLUDE)
      list(FILTER files EXCLUDE REGEX "${PKG_EXCLUDE}")
    endif()
    set(PKG_TESTS ${files})
    list(FILTER PKG_TESTS INCLUDE REGEX "_test\\.cc$")
    set(PKG_SOURCES ${files})
    list(FILTER PKG_SOURCES EXCLUDE REGEX "_test\\.cc$")
  endif()
  if(PKG_SOURCES)
    add_library(${lib} STATIC ${PKG_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${PKG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${PKG_DEPS})
  endif()
  if(PKG_TESTS)
    add_executable(${PKG_NAME}_test ${PKG_TESTS})
    corvane_test_options(${PKG_NAME}_test)
    target_link_libraries(${PKG_NAME}_test PRIVATE ${lib} ${PKG_TEST_DEPS} GTest::gmock
                          GTest::gtest_main)
    gtest_discover_tests(${PKG_NAME}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${PKG_NAME})
  endif()
endfunction()

# corvane_test_options(<target>)
#
# What every test program is compiled with: debug information at CORVANE_TEST_DEBUG_LEVEL where
# the build type asks for any, and -Og where it asks for optimisation: test code gains little
# from -O2, which costs it about a third more compile time. The code under test keeps the
# build type's optimisation.
function(corvane_test_options target)
  target_compile_options(${target} PRIVATE
                         $<$<CONFIG:RelWithDebInfo,Debug>:-g${CORVANE_TEST_DEBUG_LEVEL}>
                         $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# corvane_built_program(<target> <MACRO> <program>)
#
# Gives <target> the path of the program target <program> as the string macro <MACRO>, relative
# to the folder of <target>'s own executable (testing/built_program.h resolves it at run time),
# and builds <program> first. An absolute path in a compile command would name the build folder
# and make every clone in another folder miss the compiler cache.
function(corvane_built_program target macro program)
  target_compile_definitions(${target} PRIVATE
    ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,$<TARGET_FILE_DIR:${target}>>")
  add_dependencies(${target} ${program})
endfunction()
