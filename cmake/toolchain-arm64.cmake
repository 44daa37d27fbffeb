# SPDX-License-Identifier: GPL-2.0-or-later
# Cross build for Debian's arm64 on an amd64 PC: Debian's cross compiler (crossbuild-essential-arm64),
# the libraries of arm64 installed beside the PC's own (multiarch, for example libsdl2-dev:arm64),
# and qemu-user to run the test programs (qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config's wrapper for the architecture looks in its multiarch folders only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
# The programs and tests built here run on this PC under qemu-user; the multiarch C library
# gives them their loader in /lib, as on the board.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
