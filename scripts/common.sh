# Shared by the scripts in this folder: install what the build needs, then configure and build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages that building and running the programs need (console-data has the font that
# is built into the panel; gnuplot-nox draws karussell-plot's pictures).
RUN_PACKAGES=(g++ cmake make pkg-config libsdl2-dev libpng-dev libncurses-dev console-data gnuplot-nox)
# zlib writes and reads a trace compressed where its name ends in .gz.
RUN_PACKAGES+=(zlib1g-dev)
# The web view (--serve): its HTTP server; zlib deflates its frames.
RUN_PACKAGES+=(libmicrohttpd-dev)
# What building the Debian package needs on top: dpkg-buildflags and dpkg-shlibdeps.
PACKAGE_PACKAGES=(dpkg-dev)
# What only the tests need on top: the test framework, a virtual X server with its tools, a
# terminal emulator (tmux) for the panel shown in the terminal, for the package's test the package
# build and debootstrap with Debian's archive keys for a Debian root to install it in, and for the
# tests on the kernel's serial drivers an emulated PC with busybox and cpio for its initramfs.
TEST_PACKAGES=(libgtest-dev xvfb xdotool x11-apps tmux "${PACKAGE_PACKAGES[@]}" debootstrap
               debian-archive-keyring qemu-system-x86 busybox-static cpio)
# The web view in a real browser: Debian's chromium, driven by node through puppeteer-core from
# npm (a node that brings its own npm needs no Debian npm, which would conflict with it).
TEST_PACKAGES+=(chromium nodejs)
command -v npm >/dev/null 2>&1 || TEST_PACKAGES+=(npm)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing_packages PACKAGE...: installs those of the Debian packages that are missing.
install_missing_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! as_root apt-get install -y --no-install-recommends "${missing[@]}"; then
    as_root apt-get update
    as_root apt-get install -y --no-install-recommends "${missing[@]}"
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
tell_when_building() {
  local line
  while IFS= read -r line; do
    case $line in
      *"Building "* | *"Linking "* | *"Generating "* | *"Embedding "*)
        echo "Building in $1 ..."
        cat >/dev/null
        return 0 ;;
    esac
  done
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
