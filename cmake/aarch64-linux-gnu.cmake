# Cross-build for arm64 (aarch64) on a Debian amd64 machine with multiarch:
#
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# Needs g++-aarch64-linux-gnu and the :arm64 development packages
# (scripts/deps.sh: need_packages cross-arm64). There is no separate sysroot:
# the arm64 libraries live in /usr/lib/aarch64-linux-gnu beside the native ones.
# With qemu-user installed, CTest runs the arm64 test programs through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Tools (pkg-config, python3, dpkg-buildflags) are the build machine's own;
# libraries, headers and packages are searched for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QORVA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(QORVA_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QORVA_QEMU_AARCH64})
  endif()
endif()
