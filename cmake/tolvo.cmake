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

# tolvo_test(NAME SOURCES ... DEPS ...): a GoogleTest binary, each case
# registered with CTest, and the binary once whole as NAME.whole (label
# `whole`), where state that one case leaves behind reaches the next.
function(tolvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  tolvo_executable_defaults(${name})
  # Fixtures find the checkout's test data wherever the binary runs.
  target_compile_definitions(${name} PRIVATE TOLVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A hung case fails after two minutes instead of stalling the whole run.
  # Parameterised cases are named by their suite's name generator alone.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 120)
  # The longest runs: a high cost starts them first.
  add_test(NAME ${name}.whole COMMAND ${name})
  set_tests_properties(${name}.whole PROPERTIES LABELS whole COST 1000 TIMEOUT 900)
endfunction()

# tolvo_embed_text(SOURCE FILE OUTPUT NAME.cc NAMESPACE NS SYMBOL NAME): a
# generated source, NAME.cc in the current binary directory, that defines
# `const std::string_view NS::NAME` as the text of FILE (relative to the
# current source directory); CMake configures again when FILE changes. The
# code that reads the text declares it `extern`.
function(tolvo_embed_text)
  cmake_parse_arguments(ARG "" "SOURCE;OUTPUT;NAMESPACE;SYMBOL" "" ${ARGN})
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE} TOLVO_EMBEDDED_TEXT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_SOURCE})
  file(RELATIVE_PATH TOLVO_EMBEDDED_FROM ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE})
  set(TOLVO_EMBEDDED_NAMESPACE ${ARG_NAMESPACE})
  set(TOLVO_EMBEDDED_SYMBOL ${ARG_SYMBOL})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT} CONTENT
"// Generated from @TOLVO_EMBEDDED_FROM@ by CMake; do not edit.
#include <string_view>

namespace @TOLVO_EMBEDDED_NAMESPACE@ {
extern const std::string_view @TOLVO_EMBEDDED_SYMBOL@;
const std::string_view @TOLVO_EMBEDDED_SYMBOL@ = R\"tolvo_text(@TOLVO_EMBEDDED_TEXT@)tolvo_text\";
}  // namespace @TOLVO_EMBEDDED_NAMESPACE@
" @ONLY)
endfunction()
