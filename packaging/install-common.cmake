# What the install scripts of both packages share (install-files.cmake for
# the probe, install-collector.cmake for the collector). Included at install
# time with QORVA_PACKAGING_BINARY_DIR set.
#
# Prefix /usr (the Debian packages) puts the configuration in /etc and the
# units in /lib/systemd/system, where Debian 12 keeps packaged units; any
# other prefix P keeps everything under P (P/etc/default, P/lib/systemd/system,
# which systemd also searches when P is /usr/local).

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
  set(unitdir "/lib/systemd/system")
else()
  set(sysconfdir "${prefix}/etc")
  set(unitdir "${prefix}/lib/systemd/system")
endif()
set(bindir "${prefix}/bin")
set(mandir "${prefix}/share/man/man1")
set(public OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# gzip -9n: maximum compression, no name or time stamp, so the package is reproducible.
function(qorva_gzip input output)
  execute_process(COMMAND gzip -9nc "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${input} failed: ${rc}")
  endif()
endfunction()

# qorva_install_service(NAME SRC): the program NAME's manual page, systemd
# unit, environment file and changelog, from the folder SRC (NAME.1,
# NAME.service.in, NAME.default, changelog). The unit and the manual page may
# name QORVA_BINDIR, QORVA_SYSCONFDIR and QORVA_DATADIR.
function(qorva_install_service name src)
  set(stage "${QORVA_PACKAGING_BINARY_DIR}/staged-${name}")
  file(MAKE_DIRECTORY "${stage}")
  set(QORVA_BINDIR "${bindir}")
  set(QORVA_SYSCONFDIR "${sysconfdir}")
  set(QORVA_DATADIR "${prefix}/share/${name}")
  configure_file("${src}/${name}.service.in" "${stage}/${name}.service" @ONLY)
  configure_file("${src}/${name}.1" "${stage}/${name}.1" @ONLY)
  qorva_gzip("${stage}/${name}.1" "${stage}/${name}.1.gz")
  qorva_gzip("${src}/changelog" "${stage}/changelog.gz")

  file(INSTALL "${stage}/${name}.1.gz" DESTINATION "${mandir}" FILE_PERMISSIONS ${public})
  file(INSTALL "${stage}/${name}.service" DESTINATION "${unitdir}" FILE_PERMISSIONS ${public})
  # The environment file holds credentials (a server's or proxy's, a
  # PostgreSQL URL's password): owner only (root in the package; systemd
  # reads it as root).
  file(INSTALL "${src}/${name}.default" DESTINATION "${sysconfdir}/default" RENAME ${name}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  file(INSTALL "${stage}/changelog.gz" DESTINATION "${prefix}/share/doc/${name}"
       FILE_PERMISSIONS ${public})
endfunction()
