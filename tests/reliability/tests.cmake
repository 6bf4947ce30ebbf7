# Reliability checks that drive the command harness as a separate process.
add_executable(ferrowyn_reliability_tests ${CMAKE_CURRENT_LIST_DIR}/crash_safety_test.cpp)
target_include_directories(ferrowyn_reliability_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ferrowyn_reliability_tests PRIVATE ferrowyn_testsupport GTest::gtest GTest::gtest_main)
target_compile_definitions(ferrowyn_reliability_tests PRIVATE
  FERROWYN_HARNESS_PATH="$<TARGET_FILE:ferrowyn-harness>")
add_dependencies(ferrowyn_reliability_tests ferrowyn-harness)
gtest_discover_tests(ferrowyn_reliability_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
