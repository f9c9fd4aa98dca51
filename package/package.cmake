# What a system installation needs besides the binary, and the Debian package
# made of it all with CPack's DEB generator. scripts/package.sh configures a
# Release build with the prefix /usr in build-package/ and runs cpack there.
#
#   <bindir>/larkpost                         (installed by the top level)
#   <mandir>/man1/larkpost.1.gz
#   <docdir>/README.md, docs/*.md, changelog.gz, copyright, examples/config.json
#   <sysconfdir>/larkpost/                    mode 0750
#   <unitdir>/larkpost@.service, larkpost@.timer
#
# With the prefix /usr: <sysconfdir> is /etc and <unitdir> /lib/systemd/system.
# The unit files name the binary and the configuration folder of the prefix
# they are installed under.

include(${CMAKE_CURRENT_LIST_DIR}/debian_version.cmake)

set(LARKPOST_PACKAGE_MAINTAINER "larkpost maintainers <larkpost@example.org>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(larkpost_unit_dir_default /lib/systemd/system)
else()
  set(larkpost_unit_dir_default ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(LARKPOST_SYSTEMD_UNIT_DIR ${larkpost_unit_dir_default}
    CACHE PATH "Where the systemd unit templates are installed")

set(larkpost_pkg_out ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${larkpost_pkg_out})

# The manual page, compressed as Debian wants it: best compression, no name
# or time stamp in the gzip header.
add_custom_command(OUTPUT ${larkpost_pkg_out}/larkpost.1.gz
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/larkpost.1
          ${larkpost_pkg_out}/larkpost.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/larkpost.1
  VERBATIM)

# A one-entry changelog naming the build, rewritten whenever the version text
# of the binary changes.
add_custom_command(OUTPUT ${larkpost_pkg_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DVERSION_FILE=${CMAKE_BINARY_DIR}/version.txt
          -DPROJECT_VERSION=${PROJECT_VERSION}
          "-DMAINTAINER=${LARKPOST_PACKAGE_MAINTAINER}"
          -DOUTPUT=${larkpost_pkg_out}/changelog.gz
          -P ${CMAKE_CURRENT_LIST_DIR}/changelog.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/version.txt ${CMAKE_CURRENT_LIST_DIR}/changelog.cmake
          ${CMAKE_CURRENT_LIST_DIR}/debian_version.cmake
  VERBATIM)
add_custom_target(larkpost_package_files ALL
  DEPENDS ${larkpost_pkg_out}/larkpost.1.gz ${larkpost_pkg_out}/changelog.gz)
add_dependencies(larkpost_package_files larkpost_build_info)

set(larkpost_bindir ${CMAKE_INSTALL_FULL_BINDIR})
set(larkpost_sysconfdir ${CMAKE_INSTALL_FULL_SYSCONFDIR})
foreach(unit larkpost@.service larkpost@.timer)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/systemd/${unit}.in ${larkpost_pkg_out}/${unit} @ONLY)
endforeach()

install(FILES ${larkpost_pkg_out}/larkpost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${larkpost_pkg_out}/changelog.gz
              ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/config.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The pages the README links to, beside it, so its links hold once installed.
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration.md ${CMAKE_SOURCE_DIR}/docs/development.md
              ${CMAKE_SOURCE_DIR}/docs/message.md ${CMAKE_SOURCE_DIR}/docs/oauth.md
              ${CMAKE_SOURCE_DIR}/docs/operations.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${larkpost_pkg_out}/larkpost@.service ${larkpost_pkg_out}/larkpost@.timer
        DESTINATION ${LARKPOST_SYSTEMD_UNIT_DIR})
# The jobs' configurations hold the SMTP password: readable by root and, once
# the package has made the folder's group larkpost, by the service user.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/larkpost
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

# The Debian package. Its version is read at packaging time from the version
# text of the binary being packaged (cpack_project.cmake).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkpost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${LARKPOST_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LARKPOST_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"mail the files of a folder, then delete, rename or move them
larkpost is a batch tool for cron or a systemd timer. Each start reads a
JSON configuration, lists one folder, picks the files whose names match a
regular expression and sends them as attachments, in as few messages as
the server's limits allow, through an authenticated SMTP server (implicit
TLS, STARTTLS, or plain to localhost). Only after the server has accepted a
message does it delete, rename or move the files that message carried.
.
The package creates the system user larkpost and ships the unit templates
larkpost@.service and larkpost@.timer: a job configured in
/etc/larkpost/<job>.json is scheduled with
systemctl enable --now larkpost@<job>.timer.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# libc6, libssl3, libidn2-0 and zlib1g come from the binary (shlibdeps); the
# C++ runtime, {fmt} and RE2 are linked in. libcurl4 is loaded by the token
# request (from 7.85.0 on, which knows CURLOPT_PROTOCOLS_STR), not linked, so
# it is named here. adduser is for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
# Read by cpack_project.cmake.
set(CPACK_LARKPOST_VERSION_FILE ${CMAKE_BINARY_DIR}/version.txt)
set(CPACK_LARKPOST_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
include(CPack)

# The test command builds the package in build-package/ and checks it without
# installing it. It starts first, so that its build overlaps the other tests.
if(LARKPOST_TESTS)
  enable_testing()
  add_test(NAME package COMMAND ${CMAKE_CURRENT_LIST_DIR}/check.sh)
  set_tests_properties(package PROPERTIES TIMEOUT 1800 COST 1000000)
endif()
