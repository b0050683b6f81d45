# The dev-server page source hands the whole command bridge to whatever listens on
# localhost:1420, so only Debug builds may have it.
function(nolu_check_dev_server enabled build_type)
  if(enabled AND NOT build_type STREQUAL "Debug")
    message(FATAL_ERROR "NOLU_DEV_SERVER is for Debug builds only (this build: '${build_type}'); other builds serve the embedded assets only")
  endif()
endfunction()

# cmake -DENABLED=ON -DBUILD_TYPE=… -P NoluDevServer.cmake runs the check alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  nolu_check_dev_server("${ENABLED}" "${BUILD_TYPE}")
endif()
