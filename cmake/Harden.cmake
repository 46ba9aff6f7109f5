# QORVA_HARDEN: compile and link with the hardening flags of a Debian package
# build, as dpkg-buildflags gives them under DEB_BUILD_MAINT_OPTIONS=hardening=+all
# for the target architecture (QORVA_DEB_ARCH): stack protector, fortified
# libc calls, full RELRO with immediate binding, PIE, format checks. On top
# come the protections Debian 12's defaults do not add yet: stack clash
# protection, and control-flow protection (-fcf-protection on amd64, branch
# protection on arm64). Optimisation and debug information stay the build
# type's. The release build and both packages use it.
option(QORVA_HARDEN "Debian hardening flags (dpkg-buildflags, hardening=+all)" OFF)
if(NOT QORVA_HARDEN)
  return()
endif()
if(QORVA_SANITIZE)
  message(FATAL_ERROR "QORVA_HARDEN and QORVA_SANITIZE do not go together; use separate build trees")
endif()

# The package test checks every unit's flags in compile_commands.json.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

find_program(QORVA_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
function(qorva_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            DEB_HOST_ARCH=${QORVA_DEB_ARCH} ${QORVA_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g[0-9]*|-O[0-9sgz]*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

qorva_buildflags(CPPFLAGS qorva_cppflags)
qorva_buildflags(CFLAGS qorva_cflags)
qorva_buildflags(CXXFLAGS qorva_cxxflags)
qorva_buildflags(LDFLAGS qorva_ldflags)

set(qorva_extra -fstack-clash-protection)
if(QORVA_DEB_ARCH STREQUAL "amd64")
  list(APPEND qorva_extra -fcf-protection)
elseif(QORVA_DEB_ARCH STREQUAL "arm64")
  list(APPEND qorva_extra -mbranch-protection=standard)
endif()

add_compile_options(${qorva_cppflags} ${qorva_extra}
  "$<$<COMPILE_LANGUAGE:C>:${qorva_cflags}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${qorva_cxxflags}>")
add_link_options(${qorva_ldflags})
message(STATUS "Hardening (${QORVA_DEB_ARCH}): ${qorva_cppflags} ${qorva_cxxflags} ${qorva_extra}; link: ${qorva_ldflags}")
