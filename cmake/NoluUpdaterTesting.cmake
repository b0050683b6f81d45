# The updater's test hooks take http on the loopback and a key from the environment, so a
# Release build must never have them.
include(${CMAKE_CURRENT_LIST_DIR}/NoluReleaseBuild.cmake)

function(nolu_check_updater_testing enabled build_type)
  nolu_is_release_build("${build_type}" is_release)
  if(enabled AND is_release)
    message(FATAL_ERROR "NOLU_UPDATER_TESTING is for test builds (this build: '${build_type}'); release builds accept https updates only")
  endif()
endfunction()

# cmake -DENABLED=ON -DBUILD_TYPE=… -P NoluUpdaterTesting.cmake runs the check alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  nolu_check_updater_testing("${ENABLED}" "${BUILD_TYPE}")
endif()
