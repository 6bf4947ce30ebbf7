# The end-to-end test of the real program under Xvfb: `ferrowyn` itself, and
# `ferrowyn-e2e-app`, the same program with a page driver on standard input.
if(TARGET ferrowyn AND TARGET ferrowyn_program)
  pkg_check_modules(FW_E2E_X11 REQUIRED IMPORTED_TARGET x11)

  add_executable(ferrowyn-e2e-app ${CMAKE_CURRENT_LIST_DIR}/page_driver.cpp)
  target_link_libraries(ferrowyn-e2e-app PRIVATE ferrowyn_src_headers ferrowyn_program)

  add_executable(ferrowyn_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp)
  target_link_libraries(ferrowyn_e2e_tests PRIVATE ferrowyn_testsupport PkgConfig::FW_E2E_X11
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(ferrowyn_e2e_tests PRIVATE
    FERROWYN_EXE="$<TARGET_FILE:ferrowyn>"
    FERROWYN_E2E_APP="$<TARGET_FILE:ferrowyn-e2e-app>"
    FERROWYN_STARTUP_MARKS_APP="$<TARGET_FILE:ferrowyn-startup-marks>"
    FERROWYN_PAGES_DIR="${FW_PAGES_DIR}")
  add_dependencies(ferrowyn_e2e_tests ferrowyn ferrowyn-e2e-app ferrowyn-startup-marks)

  # Each group runs on an Xvfb server of its own (with-xvfb.sh lets Xvfb pick
  # the display number, which `xvfb-run -a` races for when groups start together).
  find_program(FW_XVFB Xvfb REQUIRED)
  set(FW_WITH_XVFB ${CMAKE_CURRENT_LIST_DIR}/with-xvfb.sh)
  add_test(NAME e2e.desktop COMMAND ${FW_WITH_XVFB} $<TARGET_FILE:ferrowyn_e2e_tests>)
  # Real windows and key grabs are timing-sensitive: these run alone.
  set_tests_properties(e2e.desktop PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

  # Quick capture and the settings panel through the real program.
  add_executable(ferrowyn_quick_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/quick_flow_test.cpp)
  target_link_libraries(ferrowyn_quick_e2e_tests PRIVATE ferrowyn_testsupport PkgConfig::FW_E2E_X11
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(ferrowyn_quick_e2e_tests PRIVATE FERROWYN_E2E_APP="$<TARGET_FILE:ferrowyn-e2e-app>")
  add_dependencies(ferrowyn_quick_e2e_tests ferrowyn-e2e-app)
  add_test(NAME e2e.quick COMMAND ${FW_WITH_XVFB} $<TARGET_FILE:ferrowyn_quick_e2e_tests>)
  set_tests_properties(e2e.quick PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

  # Filing a card by the arrow keys, in the engine the user runs.
  add_executable(ferrowyn_filing_keys_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/filing_keys_test.cpp)
  target_link_libraries(ferrowyn_filing_keys_e2e_tests PRIVATE ferrowyn_testsupport PkgConfig::FW_E2E_X11
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(ferrowyn_filing_keys_e2e_tests PRIVATE FERROWYN_E2E_APP="$<TARGET_FILE:ferrowyn-e2e-app>")
  add_dependencies(ferrowyn_filing_keys_e2e_tests ferrowyn-e2e-app)
  add_test(NAME e2e.filing_keys COMMAND ${FW_WITH_XVFB} $<TARGET_FILE:ferrowyn_filing_keys_e2e_tests>)
  set_tests_properties(e2e.filing_keys PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

  # What the engine decides: paste from the X11 clipboard, drops from a file
  # manager, and the keyboard's focus after real keys.
  add_executable(ferrowyn_engine_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/engine_input_test.cpp)
  target_link_libraries(ferrowyn_engine_e2e_tests PRIVATE ferrowyn_testsupport PkgConfig::FW_E2E_X11
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(ferrowyn_engine_e2e_tests PRIVATE FERROWYN_E2E_APP="$<TARGET_FILE:ferrowyn-e2e-app>")
  add_dependencies(ferrowyn_engine_e2e_tests ferrowyn-e2e-app)
  add_test(NAME e2e.engine COMMAND ${FW_WITH_XVFB} $<TARGET_FILE:ferrowyn_engine_e2e_tests>)
  set_tests_properties(e2e.engine PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

  # The folder picker while both pages flood the back end and the main page reloads.
  add_executable(ferrowyn_picker_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/folder_picker_test.cpp)
  target_link_libraries(ferrowyn_picker_e2e_tests PRIVATE ferrowyn_testsupport PkgConfig::FW_E2E_X11
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(ferrowyn_picker_e2e_tests PRIVATE FERROWYN_E2E_APP="$<TARGET_FILE:ferrowyn-e2e-app>")
  add_dependencies(ferrowyn_picker_e2e_tests ferrowyn-e2e-app)
  add_test(NAME e2e.picker COMMAND ${FW_WITH_XVFB} $<TARGET_FILE:ferrowyn_picker_e2e_tests>)
  set_tests_properties(e2e.picker PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

endif()
