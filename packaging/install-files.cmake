# Installs the probe's manual page, systemd unit, environment file and
# package documents under CMAKE_INSTALL_PREFIX, as known at install time.
# Run by cmake_install.cmake with QORVA_PACKAGING_SOURCE_DIR,
# QORVA_PACKAGING_BINARY_DIR and QORVA_VERSION set.

include("${QORVA_PACKAGING_SOURCE_DIR}/install-common.cmake")
qorva_install_service(qorva-agent "${QORVA_PACKAGING_SOURCE_DIR}")
