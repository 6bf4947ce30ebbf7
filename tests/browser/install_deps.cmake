# Installs the browser tests' npm packages into OUT, from the lock file in SRC;
# skipped when OUT already holds that very lock file's install.
#   cmake -DSRC=… -DOUT=… -DNPM=… -P install_deps.cmake
file(MAKE_DIRECTORY ${OUT})
file(SHA256 ${SRC}/package-lock.json want)
if(EXISTS ${OUT}/installed.sha256 AND EXISTS ${OUT}/node_modules/playwright-core/package.json)
  file(READ ${OUT}/installed.sha256 have)
  if(have STREQUAL want)
    return()
  endif()
endif()
file(COPY ${SRC}/package.json ${SRC}/package-lock.json DESTINATION ${OUT})
execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci for the browser tests failed (${rc})")
endif()
file(WRITE ${OUT}/installed.sha256 ${want})
