# Runs "npm ci" in UI_DIR when node_modules is missing or older than the lock
# file; otherwise leaves the installed packages alone.
#   cmake -DUI_DIR=<ui> -DNPM=<npm> -P ensure-node-modules.cmake
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(EXISTS ${installed} AND NOT ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  return()
endif()
message(STATUS "Installing the web application's packages (npm ci)")
execute_process(COMMAND ${NPM} ci --no-audit --no-fund
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
endif()
