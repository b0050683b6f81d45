# nolu_add_gtest(target LABEL module [TIMEOUT seconds] [RUN_SERIAL] SOURCES ... [LIBS ...])
# One GoogleTest binary whose cases each become a CTest test with the module's label.
# RUN_SERIAL: the cases run alone, for timing that the rest of a parallel run would disturb.
# Leaks are checked at exit; what system libraries keep until exit is in tests/lsan.supp.
set(NOLU_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/lsan.supp)
function(nolu_add_gtest target)
  cmake_parse_arguments(ARG "RUN_SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "nolu_add_gtest(${target}) needs a LABEL")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} nolu_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Each test starts under env(1): gtest_discover_tests would pass only the first entry of a
  # list-valued ENVIRONMENT property through.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR env "NOLU_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "NOLU_BINARY_DIR=${CMAKE_BINARY_DIR}" "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
    "LSAN_OPTIONS=suppressions=${NOLU_LSAN_SUPPRESSIONS}:print_suppressions=0" "UBSAN_OPTIONS=print_stacktrace=1")
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${ARG_RUN_SERIAL})
endfunction()
