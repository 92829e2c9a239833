# Warnings for the project's own targets (not for third-party sources).
function(qev_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A GoogleTest binary whose cases each run as their own CTest test (own process,
# own GL context). One label per binary: ctest -L takes a regular expression, so a
# binary that must also run under ThreadSanitizer is labelled e.g. "subject-tsan"
# and is selected by both -L subject and -L tsan. (List-valued test properties do
# not survive gtest_discover_tests, hence one label; the sanitizer options come
# from scripts/test.sh and the GL version pin from tests/support.)
# Usage: qev_add_gtest(target LABEL label [TIMEOUT seconds]); LABELS a b is taken
# as the one label "a-b".
include(GoogleTest)
function(qev_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABEL" "LABELS" ${ARGN})
  if(NOT ARG_LABEL AND ARG_LABELS)
    string(JOIN "-" ARG_LABEL ${ARG_LABELS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
