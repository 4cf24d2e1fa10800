# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross-builds for arm64 on a Debian machine with crossbuild-essential-arm64
# and the build dependencies installed as :arm64:
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
# Debian's arm64 Qt packages name the build machine's moc and qdbusxml2cpp,
# so nothing else is needed. The tests run through qemu-aarch64 (binfmt
# would do too; naming it lets ctest run them where binfmt is not set up).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config of the target")

# Programs run on this machine, libraries and headers are the target's (the
# multiarch folders of the root).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(FLASHLIGHT_QEMU_AARCH64 qemu-aarch64)
if(FLASHLIGHT_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FLASHLIGHT_QEMU_AARCH64})
endif()
