# Assembles the served page folder: the hand-written pages, then the one style
# sheet (the icon font's classes with their font URLs pointing at the fonts
# beside it, followed by the pages' own rules) and the three font files.
#   cmake -DSRC=… -DOWN_CSS=… -DFONT_DIR=… -DOUT=… -P assemble.cmake
foreach(var SRC OWN_CSS FONT_DIR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/assets)

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*)
foreach(rel ${files})
  if(rel MATCHES "(^|/)node_modules/" OR rel MATCHES "(^|/)\\.")
    continue()
  endif()
  get_filename_component(dir ${rel} DIRECTORY)
  file(COPY ${SRC}/${rel} DESTINATION ${OUT}/${dir})
endforeach()

set(icon_css ${FONT_DIR}/tabler-icons.min.css)
if(NOT EXISTS ${icon_css})
  message(FATAL_ERROR "assemble.cmake: ${icon_css} is missing")
endif()
file(READ ${icon_css} css)
string(FIND "${css}" "./fonts/tabler-icons." at)
if(at EQUAL -1)
  message(FATAL_ERROR "assemble.cmake: the icon style sheet no longer names ./fonts/tabler-icons.*")
endif()
string(REPLACE "./fonts/tabler-icons." "./tabler-icons." css "${css}")
file(READ ${OWN_CSS} own)
file(WRITE ${OUT}/assets/style.css "${css}\n${own}")

foreach(ext woff2 woff ttf)
  file(COPY ${FONT_DIR}/fonts/tabler-icons.${ext} DESTINATION ${OUT}/assets)
endforeach()
