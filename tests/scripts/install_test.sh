#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The scripts' installation of Debian packages, with stand-ins for id, sudo, dpkg-query, apt-get
# and dpkg-checkbuilddeps on PATH:
# - the build dependencies that dpkg-checkbuilddeps names become names apt-get takes;
# - a user without sudo rights is never asked for a password: sudo is tried with -n alone, and
#   the administrator's command is told once;
# - a user with sudo without a password gets the packages installed.
#   bash install_test.sh SOURCE_FOLDER
set -euo pipefail
source "$1/scripts/common.sh"
fail() { echo "FAILED: $*" >&2; exit 1; }

stand_ins=$(mktemp -d)
trap 'rm -rf "$stand_ins"' EXIT
stand_in() { printf '#!/bin/sh\n%s\n' "$2" >"$stand_ins/$1"; chmod +x "$stand_ins/$1"; }
stand_in dpkg-checkbuilddeps 'echo "dpkg-checkbuilddeps: error: Unmet build dependencies: build-essential:native debhelper-compat (= 13) libsdl2-dev (>= 2.0.20) | libsdl-dev zlib1g-dev:arm64" >&2; exit 1'
stand_in dpkg-query 'exit 1'
stand_in id 'case $1 in -u) echo 1000 ;; -un) echo student ;; -nG) echo student ;; esac'
stand_in apt-get 'echo "apt-get $*" >>"$STAND_INS/calls"'
export STAND_INS=$stand_ins PATH=$stand_ins:$PATH

unmet=$(unmet_build_depends amd64 | tr '\n' ' ')
[ "$unmet" = "build-essential debhelper libsdl2-dev zlib1g-dev:arm64 " ] || fail "the unmet build dependencies: $unmet"

# sudo that asks for a password unless -n says not to (then it fails, as for a user without rights).
stand_in sudo 'echo "sudo $*" >>"$STAND_INS/calls"; [ "$1" = -n ] && exit 1; echo "[sudo] password for student:" >&2; exit 1'
status=0
said=$(install_missing_packages gnuplot-nox tmux 2>&1 </dev/null) || status=$?
[ $status -ne 0 ] || fail "a user without sudo rights gets no packages, and is told so"
[ "$(cat "$stand_ins/calls")" = "sudo -n true" ] || fail "sudo is only tried without a password: $(cat "$stand_ins/calls")"
grep -q '\[sudo\] password' <<<"$said" && fail "no password is asked for: $said"
[ "$(grep -c 'sudo apt-get install --no-install-recommends gnuplot-nox tmux' <<<"$said")" -eq 1 ] ||
  fail "the administrator's command, once: $said"

# sudo without a password.
rm -f "$stand_ins/calls"
stand_in sudo 'echo "sudo $*" >>"$STAND_INS/calls"; [ "$1" = -n ] && shift; exec "$@"'
install_missing_packages gnuplot-nox tmux </dev/null >/dev/null || fail "sudo without a password installs"
grep -q '^apt-get install -y --no-install-recommends gnuplot-nox tmux$' "$stand_ins/calls" ||
  fail "apt-get installs the missing packages: $(cat "$stand_ins/calls")"
echo "packages installed as the user may"
