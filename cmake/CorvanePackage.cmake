# corvane_package(NAME <package>
#                 SOURCES <files...>            the library corvane_<package>
#                 DEPS <targets...>             linked publicly
#                 TESTS <files...>              the test executable <package>_test
#                 TEST_DEPS <targets...>)       extra libraries for the tests only
#
# Declares one package: a static library and, when tests are given, one GoogleTest executable
# registered with CTest. Include paths are rooted at src/ ("base/error.h") and the project root
# ("testing/...").
function(corvane_package)
  cmake_parse_arguments(PKG "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib corvane_${PKG_NAME})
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
    target_link_libraries(${PKG_NAME}_test PRIVATE ${lib} ${PKG_TEST_DEPS} GTest::gmock
                          GTest::gtest_main)
    gtest_discover_tests(${PKG_NAME}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${PKG_NAME})
  endif()
endfunction()
