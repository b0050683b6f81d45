# Automation lets WebDriver drive the windows and call every command, so a Release build must
# never have it.
include(${CMAKE_CURRENT_LIST_DIR}/NoluReleaseBuild.cmake)

function(nolu_check_automation enabled build_type)
  nolu_is_release_build("${build_type}" is_release)
  if(enabled AND is_release)
    message(FATAL_ERROR "NOLU_AUTOMATION is for test builds (this build: '${build_type}'); release builds refuse automation")
  endif()
endfunction()

# cmake -DENABLED=ON -DBUILD_TYPE=… -P NoluAutomation.cmake runs the check alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  nolu_check_automation("${ENABLED}" "${BUILD_TYPE}")
endif()
