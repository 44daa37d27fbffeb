#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The system of the test machine that runs the panel on the kernel's own serial drivers.
#
#   guest_system.sh OUT INIT PROGRAM...
#
# Makes OUT/initramfs.cpio: busybox, INIT as /init, the programs in /bin with the libraries that
# ldd names for them, and the USB serial modules in /modules. Prints the path of the kernel to
# boot it with. The kernel is Debian's, from the package that linux-image-amd64 depends on: it is
# fetched with apt-get download, which checks it against the hash in the signed package lists,
# and kept under ${XDG_CACHE_HOME:-$HOME/.cache}/karussell/guest-kernel with the kernel and the
# modules that dpkg-deb unpacks from it.
set -euo pipefail

CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/karussell/guest-kernel
MODULES=(usb-common usbcore uhci-hcd usbserial ftdi_sio)

fail() {
  echo "guest_system.sh: $*" >&2
  exit 1
}

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ <>]*\)$/\1/p' | head -n 1
}

# The kernel and the modules the machine loads, unpacked from the package into folder.
keep_kernel_parts() {
  local tree=$1 folder=$2
  mkdir -p "$folder/boot" "$folder/modules"
  cp "$tree"/boot/vmlinuz-* "$folder/boot/"
  local module file
  for module in "${MODULES[@]}"; do
    file=$(find "$tree/lib/modules" -name "$module.ko" | head -n 1)
    [ -n "$file" ] || fail "the kernel package has no module $module"
    cp "$file" "$folder/modules/"
  done
}

# apt-get download PACKAGE into the folder; false when it fails.
download_package() {
  [ -n "$1" ] && (cd "$2" && apt-get download -q "$1" >&2)
}

# Downloads the kernel package into the cache and unpacks its kernel and modules; they become
# $CACHE/current. Package lists that are missing or older than the archive are fetched anew once,
# where this user may.
fetch_kernel() {
  download=$(mktemp -d "$CACHE/download.XXXXXX")
  trap 'rm -rf "$download"' EXIT
  local package
  package=$(kernel_package)
  echo "Fetching the test machine's kernel (${package:-linux-image-amd64}) into $CACHE ..." >&2
  if ! download_package "$package" "$download"; then
    [ "$(id -u)" -eq 0 ] || fail "apt-get download ${package:-linux-image-amd64} failed (run apt-get update)"
    apt-get update -qq >&2
    package=$(kernel_package)
    download_package "$package" "$download" || fail "apt-get download ${package:-linux-image-amd64} failed"
  fi
  local deb
  deb=$(find "$download" -maxdepth 1 -name '*.deb' | head -n 1)
  [ -n "$deb" ] || fail "apt-get download $package left no package"
  dpkg-deb -x "$deb" "$download/tree"
  keep_kernel_parts "$download/tree" "$download/kept"
  local name
  name=$(basename "$deb" .deb)
  rm -rf "${CACHE:?}/$name"
  mv "$deb" "$CACHE/$name.deb"
  mv "$download/kept" "$CACHE/$name"
  ln -sfn "$name" "$CACHE/current"
}

# Whether the cache holds the kernel and every module.
cache_complete() {
  compgen -G "$CACHE/current/boot/vmlinuz-*" >/dev/null || return 1
  local module
  for module in "${MODULES[@]}"; do
    [ -f "$CACHE/current/modules/$module.ko" ] || return 1
  done
}

# The kernel in the cache, fetched first when it is not complete. The lock keeps a second test
# that starts at the same time from fetching it again.
cached_kernel() {
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.lock"
  flock 9
  cache_complete || fetch_kernel
  flock -u 9
  local kernel
  kernel=$(find -L "$CACHE/current/boot" -maxdepth 1 -name 'vmlinuz-*' | head -n 1)
  [ -n "$kernel" ] || fail "the kernel package holds no vmlinuz"
  echo "$kernel"
}

# Copies the program and every library that ldd names for it to the same paths under root.
add_program() {
  local root=$1 program=$2
  cp "$program" "$root/bin/"
  local library
  for library in $(ldd "$program" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p'); do
    cp -L --parents "$library" "$root"
  done
}

[ $# -ge 2 ] || fail "usage: guest_system.sh OUT INIT PROGRAM..."
out=$1
init=$2
shift 2
[ -x /bin/busybox ] || fail "/bin/busybox is missing (Debian package busybox-static)"
command -v cpio >/dev/null || fail "cpio is missing (Debian package cpio)"

kernel=$(cached_kernel)
root="$out/root"
rm -rf "$root"
mkdir -p "$root"/{bin,modules,proc,sys,dev,tmp}
cp /bin/busybox "$root/bin/busybox"
install -m 755 "$init" "$root/init"
for program in "$@"; do
  add_program "$root" "$program"
done
cp "$CACHE"/current/modules/*.ko "$root/modules/"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$out/initramfs.cpio"
rm -rf "$root"
echo "$kernel"
