# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian 12 root that the package test installs into: made once with debootstrap and kept
# in the system's cache, outside the clone and outside any user's home, as its files belong to
# root. Each run works on an overlay of it, so the cached root stays as it was made.
# shellcheck shell=bash

# KARUSSELL_CACHE names another folder for it.
DEBIAN_ROOT_CACHE=${KARUSSELL_CACHE:-/var/cache/karussell-test}
DEBIAN_ROOT=$DEBIAN_ROOT_CACHE/debian12-root
DEBIAN_MIRROR=http://deb.debian.org/debian
# The archive's signature is checked against Debian's keys; without the keyring debootstrap would
# go on unchecked, so it is named here, and the test does not run without it.
DEBIAN_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
# What the test runs in the root besides the package: the manual's index, the desktop entry's
# check and the package check. They are installed with apt-get after debootstrap, which cannot
# configure lintian's many Perl modules in its own base stage.
DEBIAN_ROOT_TOOLS=(man-db desktop-file-utils lintian)

# A reason on standard output when this machine cannot make or enter a root; nothing when it can.
# Root comes from running as root or from sudo without a password.
debian_root_unusable() {
  if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
    echo "making and entering a Debian root needs root (debootstrap, chroot, mount), and this test runs as $(id -un) without sudo"
  elif [ ! -x /usr/sbin/debootstrap ]; then
    echo "debootstrap is not installed (bash scripts/test installs it)"
  elif [ ! -r "$DEBIAN_KEYRING" ]; then
    echo "$DEBIAN_KEYRING is missing, which checks the Debian archive (bash scripts/test installs it)"
  fi
}

# Makes the cached root unless it is there. A root is only put in place once debootstrap and the
# package lists are complete, so a run that was cut short leaves none behind; the lock keeps two
# test runs from making it at once.
debian_root_ensure() {
  mkdir -p "$DEBIAN_ROOT_CACHE"
  exec {lock}>"$DEBIAN_ROOT_CACHE/debian12-root.lock"
  flock "$lock"
  if [ ! -d "$DEBIAN_ROOT" ]; then
    local new=$DEBIAN_ROOT.new started=$SECONDS
    rm -rf --one-file-system "$new"
    echo "Making the Debian 12 root in $DEBIAN_ROOT (once; later runs use it) ..."
    if ! debootstrap --variant=minbase --keyring="$DEBIAN_KEYRING" bookworm "$new" "$DEBIAN_MIRROR" \
         >"$DEBIAN_ROOT_CACHE/debootstrap.log" 2>&1; then
      tail -n 20 "$DEBIAN_ROOT_CACHE/debootstrap.log"
      echo "debootstrap failed; the whole output is in $DEBIAN_ROOT_CACHE/debootstrap.log" >&2
      flock -u "$lock"
      return 1
    fi
    cp /etc/resolv.conf "$new/etc/resolv.conf"
    if ! debian_root_run "$new" apt-get update -qq ||
       ! debian_root_run "$new" apt-get install -y -qq --no-install-recommends "${DEBIAN_ROOT_TOOLS[@]}" \
         >>"$DEBIAN_ROOT_CACHE/debootstrap.log" 2>&1; then
      echo "apt-get in the new root failed; see $DEBIAN_ROOT_CACHE/debootstrap.log" >&2
      flock -u "$lock"
      return 1
    fi
    debian_root_run "$new" apt-get clean
    mv "$new" "$DEBIAN_ROOT"
    echo "The Debian 12 root took $((SECONDS - started)) s to make (debootstrap, package lists and tools)"
  fi
  flock -u "$lock"
}

# debian_root_mount_system ROOT: mounts /proc, /dev and /dev/pts of this machine in ROOT, for
# apt-get and the simulator's pseudo-terminal; debian_root_unmount_system takes them away again.
debian_root_mount_system() {
  mount -t proc proc "$1/proc"
  mount --bind /dev "$1/dev"
  mount --bind /dev/pts "$1/dev/pts"
}

debian_root_unmount_system() {
  local m
  for m in "$1/dev/pts" "$1/dev" "$1/proc"; do
    if mountpoint -q "$m"; then umount "$m"; fi
  done
}

# debian_root_run ROOT COMMAND...: runs the command in ROOT with the system mounts in place for
# its duration.
debian_root_run() {
  local root=$1 status=0
  shift
  debian_root_mount_system "$root"
  DEBIAN_FRONTEND=noninteractive chroot "$root" "$@" || status=$?
  debian_root_unmount_system "$root"
  return $status
}

# debian_root_session_start DIR: a throw-away root in DIR/root, an overlay of the cached root
# whose changes go to DIR; apt's downloads are kept in the cache between runs. Sets SESSION_ROOT.
debian_root_session_start() {
  local dir=$1
  mkdir -p "$dir/changes" "$dir/work" "$dir/root" "$DEBIAN_ROOT_CACHE/apt-archives/partial"
  mount -t overlay overlay \
    -o "lowerdir=$DEBIAN_ROOT,upperdir=$dir/changes,workdir=$dir/work" "$dir/root"
  SESSION_ROOT=$dir/root
  debian_root_mount_system "$SESSION_ROOT"
  mount --bind "$DEBIAN_ROOT_CACHE/apt-archives" "$SESSION_ROOT/var/cache/apt/archives"
  cp /etc/resolv.conf "$SESSION_ROOT/etc/resolv.conf"
}

# debian_root_session_end DIR: unmounts the session's root and removes DIR; the cached root
# is as it was.
debian_root_session_end() {
  local dir=$1 root=$1/root
  [ -d "$root" ] || return 0
  if mountpoint -q "$root/var/cache/apt/archives"; then umount "$root/var/cache/apt/archives"; fi
  debian_root_unmount_system "$root"
  if mountpoint -q "$root"; then umount "$root"; fi
  rm -rf --one-file-system "$dir"
}
