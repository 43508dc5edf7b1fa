include(GoogleTest)

# orvane_library(<name> SOURCES ... [LIBS ...])
# A static library of one source folder; the project root is its include root, so units
# include each other as "common/misctools/misctools.h".
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# How long a test may run before CTest stops it, unless it names its own bound: a bound
# against a hang, not a speed target. A sanitizer build runs several times slower, and the
# heaviest tests (tens of MiB through the JSON reader) need minutes there on a busy machine.
if(ORVANE_SANITIZE)
  set(ORVANE_TEST_TIMEOUT 600)
else()
  set(ORVANE_TEST_TIMEOUT 120)
endif()

# orvane_test(<name> SOURCES ... [LIBS ...])
# One GoogleTest executable; every test case runs as its own CTest test.
function(orvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} testsupport GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ORVANE_TEST_TIMEOUT} ${ARG_PROPERTIES})
endfunction()
