# Installs the collector's manual page, systemd unit, environment file, page
# files and package documents under CMAKE_INSTALL_PREFIX, as known at install
# time, as install-files.cmake does for the probe. Run by cmake_install.cmake
# with QORVA_PACKAGING_SOURCE_DIR, QORVA_PACKAGING_BINARY_DIR, QORVA_VERSION
# and QORVA_WEB_DIST_DIR (the built page, or empty while there is none) set.

set(src "${QORVA_PACKAGING_SOURCE_DIR}/collector")
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
  set(unitdir "/lib/systemd/system")
else()
  set(sysconfdir "${prefix}/etc")
  set(unitdir "${prefix}/lib/systemd/system")
endif()
set(bindir "${prefix}/bin")
set(datadir "${prefix}/share/qorva-collector")
set(docdir "${prefix}/share/doc/qorva-collector")
set(mandir "${prefix}/share/man/man1")

set(stage "${QORVA_PACKAGING_BINARY_DIR}/staged-collector")
file(MAKE_DIRECTORY "${stage}")

# gzip -9n: maximum compression, no name or time stamp, so the package is reproducible.
function(qorva_gzip input output)
  execute_process(COMMAND gzip -9nc "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${input} failed: ${rc}")
  endif()
endfunction()

set(QORVA_BINDIR "${bindir}")
set(QORVA_SYSCONFDIR "${sysconfdir}")
set(QORVA_DATADIR "${datadir}")
configure_file("${src}/qorva-collector.service.in" "${stage}/qorva-collector.service" @ONLY)
configure_file("${src}/qorva-collector.1" "${stage}/qorva-collector.1" @ONLY)
qorva_gzip("${stage}/qorva-collector.1" "${stage}/qorva-collector.1.gz")
qorva_gzip("${src}/changelog" "${stage}/changelog.gz")

set(public OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/qorva-collector.1.gz" DESTINATION "${mandir}" FILE_PERMISSIONS ${public})
file(INSTALL "${stage}/qorva-collector.service" DESTINATION "${unitdir}"
     FILE_PERMISSIONS ${public})
# The environment file may hold a PostgreSQL URL with its password: owner
# only (root in the package; systemd reads it as root).
file(INSTALL "${src}/qorva-collector.default" DESTINATION "${sysconfdir}/default"
     RENAME qorva-collector FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
file(INSTALL "${stage}/changelog.gz" DESTINATION "${docdir}" FILE_PERMISSIONS ${public})

# The page: every file of the web build, world-readable, no executables.
if(QORVA_WEB_DIST_DIR)
  if(NOT IS_DIRECTORY "${QORVA_WEB_DIST_DIR}")
    message(FATAL_ERROR "the page's files are missing: build the target qorva-web first "
                        "(${QORVA_WEB_DIST_DIR})")
  endif()
  file(INSTALL "${QORVA_WEB_DIST_DIR}/" DESTINATION "${datadir}/web"
       FILE_PERMISSIONS ${public}
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
endif()
