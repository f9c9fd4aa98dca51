# larkpost_debian_version(<out> <project version> <version text>)
#
# The Debian version of a build: the project version, then "+git", the build
# date and time, and the revision, from the binary's version text
# "<rev>.<YYYYMMDD>.<HHMMSS>":
#   0.2.0 and 5d0d23c.20261216.061716  ->  0.2.0+git20261216.061716.5d0d23c
# dpkg compares digit runs as numbers, so builds sort by project version, then
# by build time (UTC); the revision, which does not sort, comes last.
function(larkpost_debian_version out project_version text)
  set(d "[0-9][0-9]")
  if(NOT text MATCHES "^([0-9a-f]+)\\.(${d}${d}${d}${d})\\.(${d}${d}${d})$")
    message(FATAL_ERROR "not a larkpost version text: \"${text}\"")
  endif()
  set(${out} "${project_version}+git${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_1}"
      PARENT_SCOPE)
endfunction()

# larkpost_read_version_text(<out> <file>): the version text written by
# cmake/build_info.cmake.
function(larkpost_read_version_text out file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: build larkpost before packaging it")
  endif()
  file(READ "${file}" text)
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
