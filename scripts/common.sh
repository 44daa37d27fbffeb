# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the scripts in this folder: install what the build needs, then configure and build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# debian_build_depends: the packages that debian/control's Build-Depends names, one a line,
# without versions and architecture qualifiers (debhelper-compat is debhelper's).
debian_build_depends() {
  awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next } !/^[ \t]/ { on = 0 } on' \
    "$ROOT/debian/control" |
    tr ',' '\n' | sed -E 's/\(.*\)//; s/\[.*\]//; s/:[a-z]+//; s/[[:space:]]//g; s/^debhelper-compat$/debhelper/' |
    grep -v '^$'
}

# Debian packages that building and running the programs need: the package's Build-Depends
# (console-data has the font that is built into the panel) less debhelper, and gnuplot-nox, which
# draws karussell-plot's pictures.
mapfile -t RUN_PACKAGES < <(echo g++; echo make; debian_build_depends | grep -vx debhelper; echo gnuplot-nox)
# What building the Debian package needs on top: dpkg-buildpackage and debhelper; the rest of its
# build dependencies (build-essential among them) dpkg-checkbuilddeps names (unmet_build_depends).
PACKAGE_PACKAGES=(dpkg-dev debhelper)
# What the benchmarks need on top: they reuse the tests' harness (the test framework) and measure
# the window on a virtual X server.
BENCH_PACKAGES=(libgtest-dev xvfb)
# What the tests that bash scripts/test --quick runs need on top: the test framework, a virtual X
# server with its tools, a terminal emulator (tmux) for the panel shown in the terminal, and for
# the web view in real browsers Debian's chromium and firefox-esr, driven by node through
# puppeteer-core from npm (a node that brings its own npm needs no Debian npm, which would
# conflict with it).
QUICK_TEST_PACKAGES=(libgtest-dev xvfb xdotool x11-apps tmux chromium firefox-esr nodejs)
# A script's station on the control port: Python's http.client over TLS.
QUICK_TEST_PACKAGES+=(python3)
command -v npm >/dev/null 2>&1 || QUICK_TEST_PACKAGES+=(npm)
# What the slow tests need on top: for the package's test the package build and debootstrap with
# Debian's archive keys for a Debian root to install it in, and for the tests on the kernel's
# serial drivers an emulated PC with busybox and cpio for its initramfs.
SLOW_TEST_PACKAGES=("${PACKAGE_PACKAGES[@]}" debootstrap debian-archive-keyring qemu-system-x86 busybox-static
                    cpio)

# cross_packages ARCH: what building, packaging and testing for the Debian architecture ARCH on
# this PC needs: the cross compiler, the libraries of ARCH (multiarch) and qemu-user to run its
# programs and tests.
cross_packages() {
  local arch=$1 p
  echo "crossbuild-essential-$arch"
  echo qemu-user
  for p in $(debian_build_depends | grep -- '-dev$') libgtest-dev libx11-dev; do echo "$p:$arch"; done
}

# ensure_architecture ARCH: lets dpkg install packages of ARCH beside the PC's own.
ensure_architecture() {
  [ "$1" = "$(dpkg --print-architecture)" ] && return 0
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  echo "Adding the Debian architecture $1 (dpkg --add-architecture $1) for its libraries"
  may_become_root || {
    echo "$(id -un) may not add it (no sudo without a password); an administrator can: sudo dpkg --add-architecture $1" >&2
    return 1
  }
  as_root dpkg --add-architecture "$1" &&
    into_apt_log as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
}

# unmet_build_depends ARCH: the build dependencies of the package for ARCH that
# dpkg-checkbuilddeps finds missing, one a line, as apt-get takes them (a version, an
# alternative and the qualifier :native left out; debhelper-compat is debhelper's).
unmet_build_depends() {
  (cd "$ROOT" && dpkg-checkbuilddeps -a "$1" 2>&1 >/dev/null || true) |
    sed -n 's/^dpkg-checkbuilddeps: error: Unmet build dependencies: //p' |
    sed -E 's/ *\([^)]*\)//g; s/ *\[[^]]*\]//g; s/ *<[^>]*>//g; s/ \| [^ ]+//g; s/:(native|any)//g' |
    tr ' ' '\n' | sed 's/^debhelper-compat$/debhelper/' | grep -v '^$' || true
}

# may_become_root: whether as_root can run a command as root here. sudo is asked only where it
# needs no password, or where this user is an administrator (group sudo) at a terminal, so that
# a user without sudo rights is never asked for a password in vain.
may_become_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  command -v sudo >/dev/null 2>&1 || return 1
  sudo -n true 2>/dev/null && return 0
  [ -t 0 ] && id -nG | tr ' ' '\n' | grep -qx sudo
}

# into_apt_log COMMAND...: runs the command, its output appended to APT_LOG where that is set.
into_apt_log() {
  if [ -n "${APT_LOG:-}" ]; then "$@" >>"$APT_LOG" 2>&1; else "$@"; fi
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing_packages PACKAGE...: installs those of the Debian packages that are missing.
# Without root, sudo installs them all at once (the package lists are updated in the same run
# where the first try fails); where that cannot be, the command for an administrator is shown.
# With APT_LOG set, apt's output goes to that file instead of the screen.
install_missing_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local for_admin="an administrator can install them with: sudo apt-get install --no-install-recommends ${missing[*]}"
  if ! may_become_root; then
    echo "Missing Debian packages: ${missing[*]}; $(id -un) may not install them (no sudo without a password);" \
      "$for_admin" >&2
    return 1
  fi
  echo "Installing missing Debian packages: ${missing[*]}${APT_LOG:+ (the output of apt in $APT_LOG)}"
  local install="apt-get install -y --no-install-recommends ${missing[*]}"
  if ! into_apt_log as_root env DEBIAN_FRONTEND=noninteractive sh -c "$install || { apt-get update && $install; }"
  then
    [ -z "${APT_LOG:-}" ] || tail -n 20 "$APT_LOG"
    echo "The packages could not be installed; $for_admin" >&2
    return 1
  fi
}

# build DIR [cmake options...] [-- targets...]: configure and build the project (or only the
# targets) into DIR. "Building in DIR ..." is shown once the build has something to do; the
# compiler's output goes to DIR/build.log and is shown only when the build fails.
build() {
  local dir=$1
  shift
  local options=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  mkdir -p "$dir"
  if ! { cmake -S "$ROOT" -B "$dir" "${options[@]}" &&
         cmake --build "$dir" --parallel "$(nproc)" ${targets[@]:+--target "${targets[@]}"}; } 2>&1 |
       tee "$dir/build.log" | tell_when_building "${dir#"$ROOT"/}"; then
    tail -n 60 "$dir/build.log"
    echo "The build failed; the whole output is in $dir/build.log" >&2
    return 1
  fi
}

# tell_when_building NAME: reads the build's output and says "Building in NAME ..." at its first
# step that makes something (compiling, linking, generating); an up-to-date build says nothing.
# Only make's progress lines count ("[ 42%] Building CXX object ..."): CMake's own "-- Generating
# done" comes on every run.
tell_when_building() {
  local line
  while IFS= read -r line; do
    case $line in
      "["*"%] Building "* | "["*"%] Linking "* | "["*"%] Generating "* | "["*"%] Embedding "*)
        echo "Building in $1 ..."
        cat >/dev/null
        return 0 ;;
    esac
  done
}

# runs_trace_folder: where scripts/run keeps its traces, in the user's state folder (XDG base
# directories: XDG_STATE_HOME where it is an absolute path, else ~/.local/state).
runs_trace_folder() {
  local state=${XDG_STATE_HOME:-}
  [ "${state#/}" != "$state" ] || state=$HOME/.local/state
  echo "$state/karussell/traces"
}

# keep_newest_traces FOLDER COUNT: removes all but the newest COUNT of scripts/run's traces in
# FOLDER (run-YYYYmmdd-HHMMSS.trace, .trace.gz; their names sort by time) and says which went.
keep_newest_traces() {
  local folder=$1 count=$2 old
  shopt -s nullglob
  local traces=("$folder"/run-*.trace "$folder"/run-*.trace.gz)
  shopt -u nullglob
  [ ${#traces[@]} -gt "$count" ] || return 0
  while IFS= read -r old; do
    rm -f -- "$old"
    echo "Removed the old trace $old; the newest $count stay in $folder"
  done < <(printf '%s\n' "${traces[@]}" | sort -r | tail -n +"$((count + 1))")
}
