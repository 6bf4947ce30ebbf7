# The end-to-end test of the real program under Xvfb: `ferrowyn` itself, and
# `ferrowyn-e2e-app`, the same program with a page driver on standard input.
if(TARGET ferrowyn AND TARGET ferrowyn_program)
  pkg_check_modules(FW_E2E_X11 REQUIRED IMPORTED_TARGET x11)
  # The page driver reads the windows' menus and counts their web views' dialogs.
  pkg_check_modules(FW_E2E_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

  add_executable(ferrowyn-e2e-app ${CMAKE_CURRENT_LIST_DIR}/page_driver.cpp)
  target_link_libraries(ferrowyn-e2e-app PRIVATE ferrowyn_page_eval PkgConfig::FW_E2E_WEBKIT)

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

  # A group of end-to-end tests that drive ferrowyn-e2e-app: its test program
  # from `source`, run on an Xvfb server of its own, alone.
  function(fw_e2e_group name target source)
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${source})
    target_link_libraries(${target} PRIVATE ferrowyn_testsupport PkgConfig::FW_E2E_X11
      GTest::gtest GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE FERROWYN_E2E_APP="$<TARGET_FILE:ferrowyn-e2e-app>")
    add_dependencies(${target} ferrowyn-e2e-app)
    add_test(NAME e2e.${name} COMMAND ${FW_WITH_XVFB} $<TARGET_FILE:${target}>)
    set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
  endfunction()

  # Quick capture and the settings panel through the real program.
  fw_e2e_group(quick ferrowyn_quick_e2e_tests quick_flow_test.cpp)
  # Filing a card by the arrow keys, in the engine the user runs.
  fw_e2e_group(filing_keys ferrowyn_filing_keys_e2e_tests filing_keys_test.cpp)
  # What the engine decides: paste from the X11 clipboard, drops from a file
  # manager, and the keyboard's focus after real keys.
  fw_e2e_group(engine ferrowyn_engine_e2e_tests engine_input_test.cpp)
  # A GTK application's copy, for the paste tests: owns the clipboard with a file.
  pkg_check_modules(FW_E2E_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(ferrowyn-gtk-clipboard-owner ${CMAKE_CURRENT_LIST_DIR}/gtk_clipboard_owner.cpp)
  target_link_libraries(ferrowyn-gtk-clipboard-owner PRIVATE PkgConfig::FW_E2E_GTK)
  target_compile_definitions(ferrowyn_engine_e2e_tests PRIVATE
    FERROWYN_GTK_CLIPBOARD_OWNER="$<TARGET_FILE:ferrowyn-gtk-clipboard-owner>")
  add_dependencies(ferrowyn_engine_e2e_tests ferrowyn-gtk-clipboard-owner)
  # The folder picker while both pages flood the back end and the main page reloads.
  fw_e2e_group(picker ferrowyn_picker_e2e_tests folder_picker_test.cpp)
endif()
