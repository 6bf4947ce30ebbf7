# cmake -DLIST=<file naming the files> -DSTAMP=<stamp> -P layer_includes.cmake
#
# The second half of the layer rule (src/CMakeLists.txt). A file's include
# root holds only the folders its layer may see, but an #include with ".."
# in its path is looked up beside the file first (and through the root's
# links to the real folders), so "../main/dispatcher.h" from src/db would
# find the header of a layer above. Every include path with ".." in it is
# therefore refused, in the files of src/ that the build compiles and the
# headers beside them; the stamp is written when none is left.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${LIST} files)
set(found "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
  foreach(line ${lines})
    string(REGEX MATCH "[\"<]([^\">]*)[\">]" ignored "${line}")
    string(APPEND found "\n  ${file}: #include \"${CMAKE_MATCH_1}\"")
  endforeach()
endforeach()
if(NOT found STREQUAL "")
  message(FATAL_ERROR "layer rule: an include path with \"..\" can leave its layer; name the header from src/ "
                      "(\"util/text.h\"), where the layer rule holds:${found}")
endif()
file(TOUCH ${STAMP})
