# Read by cpack before it makes the package: the package version follows the
# version text of the binary that was built (debian_version.cmake).
include(${CPACK_LARKPOST_PACKAGE_DIR}/debian_version.cmake)
larkpost_read_version_text(larkpost_text "${CPACK_LARKPOST_VERSION_FILE}")
larkpost_debian_version(larkpost_version "${CPACK_PACKAGE_VERSION}" "${larkpost_text}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${larkpost_version})
