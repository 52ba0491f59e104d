# tolvo_library(NAME SOURCES ... DEPS ...): a static library of our own.
function(tolvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tolvo_executable_defaults(TARGET): what every executable gets. Under
# ThreadSanitizer, the suppressions for Debian's uninstrumented gRPC and Abseil.
function(tolvo_executable_defaults target)
  if(TOLVO_SANITIZE MATCHES "thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.cc)
  endif()
endfunction()

# tolvo_test(NAME SOURCES ... DEPS ...): a GoogleTest binary, each case registered with CTest.
function(tolvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  tolvo_executable_defaults(${name})
  # A hung case fails after two minutes instead of stalling the whole run.
  # Parameterised cases are named by their suite's name generator alone.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "TOLVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 120)
endfunction()
