# SPDX-License-Identifier: GPL-2.0-or-later
# Cross build for Debian's armhf on an amd64 PC: Debian's cross compiler (crossbuild-essential-armhf),
# the libraries of armhf installed beside the PC's own (multiarch, for example libsdl2-dev:armhf),
# and qemu-user to run the test programs (qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# pkg-config's wrapper for the architecture looks in its multiarch folders only.
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config)
# The programs and tests built here run on this PC under qemu-user; the multiarch C library
# gives them their loader in /lib, as on the board.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)
# GCC notes on every vector of structs that their passing changed in GCC 7.1: an ABI remark that
# matters only when mixing objects of GCC 6 and later, which this build does not.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
