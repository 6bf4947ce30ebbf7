# The layer rule of src/CMakeLists.txt, checked through the include paths the
# layers' targets really compile with: a header of a layer above is refused
# with the rule's message, a header of a layer below is found; and through
# the include-path check that runs before each of them compiles: a path with
# ".." (which is looked up beside the file, outside the include root) is
# refused.
set(FW_LAYER_PROBE_FLAGS ${CMAKE_BINARY_DIR}/layer_probe_flags.cmake)
set(FW_LAYER_PROBE_TARGETS ferrowyn_util ferrowyn_db ferrowyn_platform ferrowyn_ai ferrowyn_core
    ferrowyn_pages ferrowyn_secret ferrowyn_webview_base)
set(FW_LAYER_PROBE_CONTENT "")
foreach(target ${FW_LAYER_PROBE_TARGETS})
  string(APPEND FW_LAYER_PROBE_CONTENT
         "set(INCLUDES_${target} \"$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>\")\n")
endforeach()
file(GENERATE OUTPUT ${FW_LAYER_PROBE_FLAGS} CONTENT "${FW_LAYER_PROBE_CONTENT}")

add_test(NAME layer_rule
  COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} -DFLAGS=${FW_LAYER_PROBE_FLAGS}
          "-DIMPLICIT=${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}"
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layer_probes
          -DSOURCE_ROOT=${PROJECT_SOURCE_DIR}/src -DLAYER_ROOTS=${CMAKE_BINARY_DIR}/layers
          "-DTARGETS=${FW_LAYER_PROBE_TARGETS}"
          -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
