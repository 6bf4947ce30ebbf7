# The AI assistant's test group: the chat-completion client and the AI
# commands against a loopback OpenAI-compatible server (cpp-httplib), and the
# credential store against the Secret Service of the test's D-Bus session.
set(FERROWYN_AI_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(ferrowyn_ai_testsupport STATIC
  ${FERROWYN_AI_TEST_DIR}/fake_ai_server.cpp
  ${FERROWYN_AI_TEST_DIR}/raw_server.cpp)
target_include_directories(ferrowyn_ai_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ferrowyn_ai_testsupport PUBLIC ferrowyn_testsupport PkgConfig::CPP_HTTPLIB)

add_executable(ferrowyn_ai_tests
  ${FERROWYN_AI_TEST_DIR}/chat_exchange_test.cpp
  ${FERROWYN_AI_TEST_DIR}/ai_commands_service_test.cpp)
target_link_libraries(ferrowyn_ai_tests PRIVATE ferrowyn_ai_testsupport GTest::gtest GTest::gtest_main)
target_compile_definitions(ferrowyn_ai_tests PRIVATE FERROWYN_HARNESS_PATH="$<TARGET_FILE:ferrowyn-harness>")
add_dependencies(ferrowyn_ai_tests ferrowyn-harness)
gtest_discover_tests(ferrowyn_ai_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The application has one credential store entry, so these tests take turns.
add_executable(ferrowyn_secret_tests ${FERROWYN_AI_TEST_DIR}/secret_store_test.cpp)
target_link_libraries(ferrowyn_secret_tests PRIVATE ferrowyn_ai_testsupport ferrowyn_secret
  GTest::gtest GTest::gtest_main)
target_compile_definitions(ferrowyn_secret_tests PRIVATE FERROWYN_HARNESS_PATH="$<TARGET_FILE:ferrowyn-harness>")
add_dependencies(ferrowyn_secret_tests ferrowyn-harness)
gtest_discover_tests(ferrowyn_secret_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 RESOURCE_LOCK ferrowyn_secret_service)
