# cmake -DCOMPILER=<c++> -DFLAGS=<layer_probe_flags.cmake> -DIMPLICIT=<the compiler's own include
#       folders> -DWORK=<folder> -DSOURCE_ROOT=<src> -DLAYER_ROOTS=<build>/layers
#       -DTARGETS=<the layers' targets> -P check_layers.cmake
#
# Compiles one probe file per case with the include path of a layer's target
# and fails when a case comes out otherwise than its table line says. Then
# runs the build's include-path check (src/layer_includes.cmake) on probes
# that sit in a copy of a layer's folder and include by relative paths.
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

# Relative includes, from a probe in the folder of a layer: "yes" where the
# check lets it through. Each "no" case compiles from a file in that folder of
# src/ (the path is looked up beside the file), so only the check stops it.
set(relative_cases
  "db|../main/dispatcher.h|no"
  "util|../db/database.h|no"
  "main|../webview/application.h|no"
  "webview|../main/dispatcher.h|no"
  "ai|db/../main/fragments.h|no"
  "db|../db/records.h|no"
  "platform|./../ai/ai_config.h|no"
  "db|db/records.h|yes"
  "main|util/text.h|yes")
set(script ${SOURCE_ROOT}/layer_includes.cmake)
foreach(c ${relative_cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 folder)
  list(GET parts 1 header)
  list(GET parts 2 allowed)
  math(EXPR n "${n} + 1")
  # The header is there from the real folder: without the check, it builds.
  if(allowed STREQUAL "no")
    # Beside the file, or through the include root's link to a folder.
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${SOURCE_ROOT}/${folder} NORMALIZE OUTPUT_VARIABLE beside)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${SOURCE_ROOT} NORMALIZE OUTPUT_VARIABLE linked)
    if(NOT EXISTS ${beside} AND NOT EXISTS ${linked})
      message(SEND_ERROR "the case ${folder}|${header} names no header of src/")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
  set(dir ${WORK}/relative_${n}/${folder})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/probe.cpp "#include <string>\n  #  include \"${header}\"\n")
  file(WRITE ${dir}/files "${dir}/probe.cpp\n")
  file(REMOVE ${dir}/stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIST=${dir}/files -DSTAMP=${dir}/stamp -P ${script}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(allowed STREQUAL "yes")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${dir}/stamp)
      message(SEND_ERROR "src/${folder} including \"${header}\" is refused:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(rc EQUAL 0 OR EXISTS ${dir}/stamp)
    message(SEND_ERROR "src/${folder} including \"${header}\" passes the include-path check")
    math(EXPR failures "${failures} + 1")
  elseif(NOT out MATCHES "layer rule: an include path with")
    message(SEND_ERROR "src/${folder} including \"${header}\" fails without the layer rule's message:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# The build checks every layer target's own sources of src/ and the headers
# beside them.
foreach(target ${TARGETS})
  math(EXPR n "${n} + 1")
  set(list ${LAYER_ROOTS}/${target}.includes)
  set(files "")
  if(EXISTS ${list})
    file(STRINGS ${list} files)
  endif()
  set(sources 0)
  foreach(file ${files})
    cmake_path(IS_PREFIX SOURCE_ROOT ${file} NORMALIZE inside)
    if(NOT inside OR NOT EXISTS ${file})
      message(SEND_ERROR "${target}'s include-path check names ${file}, which is no file of src/")
      math(EXPR failures "${failures} + 1")
    endif()
    if(file MATCHES "\\.cpp$")
      math(EXPR sources "${sources} + 1")
    endif()
  endforeach()
  if(sources EQUAL 0)
    message(SEND_ERROR "the build checks no source of ${target} for include paths with \"..\"")
    math(EXPR failures "${failures} + 1")
  elseif(NOT EXISTS ${LAYER_ROOTS}/${target}.includes-checked)
    message(SEND_ERROR "the include-path check of ${target} has not run")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${n} layer cases failed")
endif()
