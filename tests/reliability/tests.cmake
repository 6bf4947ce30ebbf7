# Reliability checks that drive the command harness as a separate process.
add_library(ferrowyn_fault_open MODULE ${CMAKE_CURRENT_LIST_DIR}/fault_open.c)
target_link_libraries(ferrowyn_fault_open PRIVATE ${CMAKE_DL_LIBS})
# The preloaded library must not carry the sanitizer runtime of its own.
target_compile_options(ferrowyn_fault_open PRIVATE -fno-sanitize=all)
target_link_options(ferrowyn_fault_open PRIVATE -fno-sanitize=all)

add_library(ferrowyn_sync_trace MODULE ${CMAKE_CURRENT_LIST_DIR}/sync_trace.c)
target_link_libraries(ferrowyn_sync_trace PRIVATE ${CMAKE_DL_LIBS})
target_compile_options(ferrowyn_sync_trace PRIVATE -fno-sanitize=all)
target_link_options(ferrowyn_sync_trace PRIVATE -fno-sanitize=all)

add_executable(ferrowyn_reliability_tests
  ${CMAKE_CURRENT_LIST_DIR}/crash_safety_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/move_faults_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attachment_race_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power_loss_test.cpp)
target_include_directories(ferrowyn_reliability_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ferrowyn_reliability_tests PRIVATE ferrowyn_testsupport GTest::gtest GTest::gtest_main)
target_compile_definitions(ferrowyn_reliability_tests PRIVATE
  FERROWYN_HARNESS_PATH="$<TARGET_FILE:ferrowyn-harness>"
  FERROWYN_FAULT_OPEN_LIB="$<TARGET_FILE:ferrowyn_fault_open>"
  FERROWYN_SYNC_TRACE_LIB="$<TARGET_FILE:ferrowyn_sync_trace>")
add_dependencies(ferrowyn_reliability_tests ferrowyn-harness ferrowyn_fault_open ferrowyn_sync_trace)
gtest_discover_tests(ferrowyn_reliability_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
