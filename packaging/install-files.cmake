# Installs the manual page, the systemd unit, the environment file and the
# package documents under CMAKE_INSTALL_PREFIX, as known at install time.
# Run by cmake_install.cmake with QORVA_PACKAGING_SOURCE_DIR,
# QORVA_PACKAGING_BINARY_DIR and QORVA_VERSION set.
#
# Prefix /usr (the Debian package) puts the configuration in /etc and the unit
# in /lib/systemd/system, where Debian 12 keeps packaged units; any other
# prefix P keeps everything under P (P/etc/default, P/lib/systemd/system,
# which systemd also searches when P is /usr/local).

set(src "${QORVA_PACKAGING_SOURCE_DIR}")
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
  set(unitdir "/lib/systemd/system")
else()
  set(sysconfdir "${prefix}/etc")
  set(unitdir "${prefix}/lib/systemd/system")
endif()
set(bindir "${prefix}/bin")
set(docdir "${prefix}/share/doc/qorva-agent")
set(mandir "${prefix}/share/man/man1")

set(stage "${QORVA_PACKAGING_BINARY_DIR}/staged")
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
configure_file("${src}/qorva-agent.service.in" "${stage}/qorva-agent.service" @ONLY)
configure_file("${src}/qorva-agent.1" "${stage}/qorva-agent.1" @ONLY)
qorva_gzip("${stage}/qorva-agent.1" "${stage}/qorva-agent.1.gz")
qorva_gzip("${src}/changelog" "${stage}/changelog.gz")

file(INSTALL "${stage}/qorva-agent.1.gz" DESTINATION "${mandir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/qorva-agent.service" DESTINATION "${unitdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The environment file holds server and proxy credentials: owner only (root
# in the package; systemd reads it as root).
file(INSTALL "${src}/qorva-agent.default" DESTINATION "${sysconfdir}/default"
     RENAME qorva-agent
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
file(INSTALL "${stage}/changelog.gz" DESTINATION "${docdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
