# Installs the collector's manual page, systemd unit, environment file, page
# files and package documents under CMAKE_INSTALL_PREFIX, as known at install
# time. Run by cmake_install.cmake with QORVA_PACKAGING_SOURCE_DIR,
# QORVA_PACKAGING_BINARY_DIR, QORVA_VERSION and QORVA_WEB_DIST_DIR (the built
# page, or empty while there is none) set.

include("${QORVA_PACKAGING_SOURCE_DIR}/install-common.cmake")
qorva_install_service(qorva-collector "${QORVA_PACKAGING_SOURCE_DIR}/collector")

# The page: every file of the web build, world-readable, no executables.
if(QORVA_WEB_DIST_DIR)
  if(NOT IS_DIRECTORY "${QORVA_WEB_DIST_DIR}")
    message(FATAL_ERROR "the page's files are missing: build the target qorva-web first "
                        "(${QORVA_WEB_DIST_DIR})")
  endif()
  file(INSTALL "${QORVA_WEB_DIST_DIR}/" DESTINATION "${prefix}/share/qorva-collector/web"
       FILE_PERMISSIONS ${public}
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
endif()
