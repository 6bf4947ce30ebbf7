# cmake -DCOMPILER=<c++> -DFLAGS=<layer_probe_flags.cmake> -DIMPLICIT=<the compiler's own include
#       folders> -DWORK=<folder> -P check_layers.cmake
#
# Compiles one probe file per case with the include path of a layer's target
# and fails when a case comes out otherwise than its table line says.
cmake_minimum_required(VERSION 3.25)
include(${FLAGS})
file(MAKE_DIRECTORY ${WORK})

# target | header the probe includes | whether it may
set(cases
  "ferrowyn_util|main/dispatcher.h|no"
  "ferrowyn_util|db/database.h|no"
  "ferrowyn_db|ai/ai_config.h|no"
  "ferrowyn_db|platform/app_handle.h|no"
  "ferrowyn_platform|db/database.h|no"
  "ferrowyn_ai|main/fragments.h|no"
  "ferrowyn_core|webview/application.h|no"
  "ferrowyn_core|pages/page_table.h|no"
  "ferrowyn_pages|platform/app_handle.h|no"
  "ferrowyn_secret|platform/config_dir.h|no"
  "ferrowyn_webview_base|main/dispatcher.h|no"
  "ferrowyn_webview_base|db/database.h|no"
  "ferrowyn_webview_base|ai/ai_config.h|no"
  "ferrowyn_util|util/app_identity.h|yes"
  "ferrowyn_db|db/records.h|yes"
  "ferrowyn_ai|db/records.h|yes"
  "ferrowyn_ai|platform/app_handle.h|yes"
  "ferrowyn_core|ai/ai_commands.h|yes"
  "ferrowyn_webview_base|secret/secret_store.h|yes"
  "ferrowyn_webview_base|pages/page_table.h|yes")

set(failures 0)
set(n 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 target)
  list(GET parts 1 header)
  list(GET parts 2 allowed)
  math(EXPR n "${n} + 1")
  set(probe ${WORK}/probe_${n}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  set(args -std=c++20 -fsyntax-only)
  foreach(dir ${INCLUDES_${target}})
    # The compiler searches its own folders anyway; naming them with -I
    # would change their order.
    if(NOT dir IN_LIST IMPLICIT)
      list(APPEND args -I${dir})
    endif()
  endforeach()
  execute_process(COMMAND ${COMPILER} ${args} ${probe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(allowed STREQUAL "yes")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${target} cannot include ${header}, which its layer may include:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${target} includes ${header} from a layer above it, and it compiles")
    math(EXPR failures "${failures} + 1")
  elseif(NOT out MATCHES "layer rule: ${header} is not visible here")
    message(SEND_ERROR "${target} including ${header} fails without the layer rule's message:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${n} layer cases failed")
endif()
