# Sets `out` to TRUE for an optimised release build type. Build types are compared without
# case, as CMake itself takes them: "release" configures a Release build.
function(nolu_is_release_build build_type out)
  string(TOLOWER "${build_type}" lower)
  if(lower STREQUAL "release" OR lower STREQUAL "minsizerel")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
