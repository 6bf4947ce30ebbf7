# Browser tests: the pages in Debian's Chromium (driven by playwright-core)
# against the real dispatcher, served by `ferrowyn-harness serve`.

# playwright-core goes into the build folder (npm ci from the committed lock),
# as a test fixture so that configuring needs no network.
find_program(FW_NODE node)
find_program(FW_NPM_FOR_TESTS npm)
if(FW_NODE AND FW_NPM_FOR_TESTS)
  set(FW_BROWSER_DEPS ${CMAKE_BINARY_DIR}/browser-deps)
  add_test(NAME browser.deps
    COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_CURRENT_LIST_DIR} -DOUT=${FW_BROWSER_DEPS} -DNPM=${FW_NPM_FOR_TESTS}
            -P ${CMAKE_CURRENT_LIST_DIR}/install_deps.cmake)
  set_tests_properties(browser.deps PROPERTIES FIXTURES_SETUP browser_deps TIMEOUT 600)

  file(GLOB FW_BROWSER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.js)
  foreach(test_file ${FW_BROWSER_TESTS})
    get_filename_component(test_name ${test_file} NAME_WE)
    add_test(NAME browser.${test_name}
      COMMAND ${FW_NODE} --test ${test_file}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(browser.${test_name} PROPERTIES
      FIXTURES_REQUIRED browser_deps
      TIMEOUT 600
      ENVIRONMENT "FERROWYN_HARNESS=$<TARGET_FILE:ferrowyn-harness>;FERROWYN_NODE_MODULES=${FW_BROWSER_DEPS}/node_modules")
  endforeach()
endif()
