#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package as a lab installs it: built with scripts/package, checked by lintian, and
# installed with apt into a fresh Debian 12 root, where the programs answer --version and --help,
# the manual pages and the desktop entry are found and valid, the panel runs a short headless
# session against the installed simulator with the right traffic on the line, the check of the MC
# finds the installed simulator keeping the protocol, and purging the package leaves nothing of it
# behind.
#   package_install_test.sh WORK_DIR
# WORK_DIR takes the package's build and the session's throw-away root. Exits 77 (skipped) with
# the reason when no Debian root can be made here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
source "$here/debian_root.sh"
# Without root, the script runs itself again under sudo with --as-root WORK_DIR PACKAGE for the
# part in the Debian root.
as_root=no
if [ "${1:-}" = --as-root ]; then
  as_root=yes
  shift
fi
work=$(mkdir -p "$1" && cd "$1" && pwd)

SKIPPED=77
# Nothing that only building or testing needs may come with the package.
BUILD_OR_TEST_ONLY='^(gcc|g\+\+|cpp|cmake|make|pkg-config|.*-dev|googletest|xvfb|xdotool|x11-apps)(-[0-9.]+)?$'

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

in_root() { DEBIAN_FRONTEND=noninteractive chroot "$SESSION_ROOT" "$@"; }

# apt-get in the root, one test run at a time: the sessions share apt's downloads in the cache.
apt_in_root() { DEBIAN_FRONTEND=noninteractive flock "$DEBIAN_ROOT_CACHE/apt-archives.lock" chroot "$SESSION_ROOT" apt-get "$@"; }

# Every path in the root but the throw-away ones: /tmp (the test's files), /run (run-time state),
# apt's and dpkg's own books, caches and logs, which change with any install, and the backups that
# the dependencies' housekeeping keeps: of the user and group files (dbus adds its system user)
# and of ucf's hashes of configuration files.
root_paths() {
  in_root find / -xdev \( -path /tmp -o -path /run -o -path /var/cache -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/log \) -prune -o -print | sort |
    grep -Ev '^/etc/(passwd|group|shadow|gshadow)-$|^/var/lib/ucf/hashfile\.[0-9]+$'
}

# The package holds what cmake --install puts under the prefix, and nothing outside /usr.
check_contents() {
  local deb=$1 paths expected
  paths=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/\?$')
  grep -v '^/usr\(/\|$\)' <<<"$paths" && fail "the package installs outside /usr"
  for expected in /usr/bin/leitpult /usr/bin/zaehlprobe /usr/bin/mc_simulator /usr/bin/mc_check \
    /usr/bin/karussell-plot /usr/share/man/man1/{leitpult,zaehlprobe,mc_simulator,mc_check,karussell-plot}.1.gz \
    /usr/share/applications/leitpult.desktop \
    /usr/share/icons/hicolor/scalable/apps/leitpult.svg /usr/share/doc/karussell/examples/{78-karussell-modem-manager,99-karussell-serial}.rules \
    /usr/share/doc/karussell/copyright /usr/share/doc/karussell/changelog.gz; do
    grep -qx "$expected" <<<"$paths" || fail "the package has no $expected"
  done
  local desktop_entry
  desktop_entry=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/leitpult.desktop)
  grep -q '^Exec=leitpult --pause-on-error$' <<<"$desktop_entry" ||
    fail "the desktop entry does not start leitpult --pause-on-error"
  grep -q '^Terminal=true$' <<<"$desktop_entry" ||
    fail "the desktop entry does not ask for a terminal, which the start-up question needs"
  return 0
}

check_lintian() {
  local deb=$1 report
  report=$(in_root runuser -u nobody -- lintian "/tmp/$(basename "$deb")" 2>&1) || true
  echo "lintian on $(basename "$deb"):"
  if [ -z "$report" ]; then echo "  (nothing to report)"; else sed 's/^/  /' <<<"$report"; fi
  if grep -q '^[EW]: ' <<<"$report"; then fail "lintian reports errors or warnings"; fi
}

# install_size [APT OPTION...]: what apt would pull in and take on the disk for the package, from
# its answer to an install it is told not to make.
install_size() {
  apt_in_root install --assume-no "$@" "/tmp/$(basename "$deb")" 2>&1 |
    sed -nE 's/^([0-9]+) upgraded, ([0-9]+) newly installed.*/\2 packages/p; s/^After this operation, (.*) of additional disk space will be used.*/\1/p' |
    paste -sd ' ' | sed 's/ packages /, /'
}

# The package is installed without the recommended packages, the smallest form, which the
# README gives: the plot's PNG and SVG must work without gnuplot's recommends (a font family and
# groff for gnuplot's own help).
install_package() {
  local deb=$1
  dpkg-query --root="$SESSION_ROOT" -W -f='${Package}\n' | sort >"$work/packages.before"
  # The cached package lists can be older than the mirror's files.
  apt_in_root install -s "/tmp/$(basename "$deb")" >/dev/null 2>&1 || apt_in_root update -qq
  echo "apt-get install would take with the recommended packages: $(install_size); without: $(install_size --no-install-recommends)"
  apt_in_root install -y -q --no-install-recommends "/tmp/$(basename "$deb")" >"$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log"; fail "apt-get install of the package"; return 1; }
  dpkg-query --root="$SESSION_ROOT" -W -f='${Package}\n' | sort >"$work/packages.after"
  local pulled
  pulled=$(comm -13 "$work/packages.before" "$work/packages.after" | grep -vx karussell || true)
  echo "apt installed karussell and $(wc -l <<<"$pulled") packages it needs: $(tr '\n' ' ' <<<"$pulled")"
  if grep -E "$BUILD_OR_TEST_ONLY" <<<"$pulled"; then fail "the package pulls in build or test tools"; fi
}

check_programs() {
  local version=$1 program out
  for program in leitpult zaehlprobe mc_simulator mc_check karussell-plot; do
    out=$(in_root "$program" --version 2>&1) || fail "$program --version: exit status $?"
    [ "$out" = "$program $version" ] || fail "$program --version printed '$out', not '$program $version'"
    out=$(in_root "$program" --help 2>&1) || fail "$program --help: exit status $?"
    grep -q "^usage: $program" <<<"$out" || fail "$program --help printed no usage: $out"
    out=$(in_root man -w "$program" 2>&1) || fail "man -w $program: $out"
    [ "$out" = "/usr/share/man/man1/$program.1.gz" ] || fail "man -w $program found '$out'"
    out=$(in_root env MANWIDTH=80 man --warnings "$program" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "the manual page of $program has formatting remarks: $out"
  done
  out=$(in_root desktop-file-validate /usr/share/applications/leitpult.desktop 2>&1) ||
    fail "desktop-file-validate: exit status $?"
  [ -z "$out" ] || fail "desktop-file-validate has remarks: $out"
}

# waits_for COUNT PATTERN FILE: up to 10 s for COUNT lines matching PATTERN in FILE.
waits_for() {
  local _
  for _ in $(seq 100); do
    [ "$(grep -c -- "$2" "$3" 2>/dev/null)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# The panel's commands on the line, as the simulator's log shows the bytes it received (pc): each
# command byte with its argument bytes (the time of day 'u' without them, as it changes), the
# position and direction requests 'w' and 'l' left out.
panel_commands() {
  awk '$2 == "pc" { print $3 }' "$1" | awk '
    function take(n) { text = $0; for (k = 1; k < n; k++) { getline; text = text $0 } return text }
    $0 == "77" || $0 == "6c" { next }
    $0 == "75" { take(4); printf "75 "; next }
    $0 == "65" || $0 == "6d" { printf "%s ", take(2); next }
    { printf "%s ", $0 }'
}

# The simulator of the session, when it runs: stopped before its root is unmounted.
simulator=
stop_simulator() {
  if [ -n "$simulator" ]; then
    kill "$simulator" 2>/dev/null || true
    wait "$simulator" 2>/dev/null || true
    simulator=
  fi
}

# A short session of the installed panel against the installed simulator: 'j', right rotation,
# two steps of energy, and 'q', which switches the motor off.
check_session() {
  local tmp=$SESSION_ROOT/tmp status=0 device commands
  chroot "$SESSION_ROOT" mc_simulator --log /tmp/line.log >"$tmp/simulator.out" 2>"$tmp/simulator.err" &
  simulator=$!
  if ! waits_for 1 . "$tmp/simulator.out"; then
    stop_simulator
    fail "the simulator did not start: $(cat "$tmp/simulator.err")"
    return 1
  fi
  device=$(head -n 1 "$tmp/simulator.out")
  {
    printf j
    waits_for 20 ' pc 77 request ' "$tmp/line.log"
    printf '\033[C'
    sleep 0.3
    printf '\033[A'
    sleep 0.3
    printf '\033[A'
    sleep 0.3
    printf q
  } | timeout 30 chroot "$SESSION_ROOT" leitpult --headless --port "$device" \
    >"$tmp/panel.out" 2>"$tmp/panel.err" || status=$?
  kill -TERM "$simulator"
  wait "$simulator" || fail "the simulator ended with status $?: $(cat "$tmp/simulator.err")"
  simulator=
  grep -Eq '^mc_simulator: [0-9]+ requests answered$' "$tmp/simulator.err" ||
    fail "the simulator did not report its requests: $(cat "$tmp/simulator.err")"
  [ "$status" -eq 0 ] || fail "the panel ended with status $status: $(cat "$tmp/panel.err")"
  commands=$(panel_commands "$tmp/line.log")
  echo "the panel's commands on the line: $commands; $(grep -c ' pc 77 request ' "$tmp/line.log") position requests"
  [ "$commands" = "75 6500 6d72 6501 6502 6500 " ] ||
    fail "expected the time, energy 0, direction right, energy 1 and 2, and energy 0 at 'q'"
  waits_for 20 ' pc 77 request ' "$tmp/line.log" || fail "fewer than 20 position requests"
  # The plot tool draws the session with the gnuplot that the package pulled in.
  in_root karussell-plot /tmp/line.log -o /tmp/line.png >"$tmp/plot.out" 2>&1 ||
    fail "karussell-plot on the session's log: $(cat "$tmp/plot.out")"
  grep -i font "$tmp/plot.out" && fail "karussell-plot's PNG lacks a font without gnuplot's recommends"
  [ "$(head -c 4 "$tmp/line.png" 2>/dev/null | tail -c 3)" = PNG ] || fail "karussell-plot made no PNG"
  in_root karussell-plot /tmp/line.log -o /tmp/line.svg >"$tmp/plot-svg.out" 2>&1 ||
    fail "karussell-plot's SVG of the session's log: $(cat "$tmp/plot-svg.out")"
  grep -i font "$tmp/plot-svg.out" && fail "karussell-plot's SVG lacks a font without gnuplot's recommends"
  grep -q '<svg' "$tmp/line.svg" 2>/dev/null || fail "karussell-plot made no SVG"
}

# The installed check of the MC against the installed simulator, without turning the motor: every
# promise it checks is kept.
check_mc_check() {
  local tmp=$SESSION_ROOT/tmp status=0 device
  chroot "$SESSION_ROOT" mc_simulator >"$tmp/check-simulator.out" 2>/dev/null &
  simulator=$!
  if ! waits_for 1 . "$tmp/check-simulator.out"; then
    stop_simulator
    fail "the simulator for mc_check did not start"
    return 1
  fi
  device=$(head -n 1 "$tmp/check-simulator.out")
  timeout 30 chroot "$SESSION_ROOT" mc_check --quick --port "$device" >"$tmp/check.out" 2>&1 || status=$?
  stop_simulator
  [ "$status" -eq 0 ] || fail "mc_check --quick ended with status $status: $(cat "$tmp/check.out")"
  grep -q '^5 of 5 promises kept' "$tmp/check.out" || fail "mc_check reported no kept promises: $(cat "$tmp/check.out")"
}

# The packages that came with karussell go with it: also those that apt would keep only because a
# package that was there before merely suggests them (man-db suggests groff, which gnuplot-nox
# recommends, and groff's recommendations would stay with it).
check_purge() {
  local before=$1 left
  apt_in_root purge -y -q --autoremove -o APT::AutoRemove::SuggestsImportant=false karussell \
    >"$work/apt-purge.log" 2>&1 ||
    { cat "$work/apt-purge.log"; fail "apt-get purge"; return 1; }
  if dpkg-query --root="$SESSION_ROOT" -W karussell >/dev/null 2>&1; then fail "dpkg still knows karussell"; fi
  left=$(comm -13 "$before" <(root_paths))
  [ -z "$left" ] || fail "left behind after the purge: $left"
  dpkg-query --root="$SESSION_ROOT" -W -f='${Package}\n' | sort | comm -13 "$work/packages.before" - |
    grep . && fail "packages left by the install"
  return 0
}

main_as_root() {
  local deb=$1 version
  session=$work/session
  debian_root_ensure
  version=$(dpkg-deb -f "$deb" Version)
  debian_root_session_end "$session"
  trap 'stop_simulator; debian_root_session_end "$session"' EXIT
  debian_root_session_start "$session"
  cp "$deb" "$SESSION_ROOT/tmp/"
  local started=$SECONDS
  check_contents "$deb"
  check_lintian "$deb"
  root_paths >"$work/paths.before"
  if install_package "$deb"; then
    check_programs "$version"
    check_session
    check_mc_check
    check_purge "$work/paths.before"
  fi
  echo "In the Debian 12 root: $((SECONDS - started)) s (lintian, install, checks, purge)"
  [ "$failures" -eq 0 ]
}

if [ $as_root = yes ]; then
  main_as_root "$2"
  exit
fi

reason=$(debian_root_unusable)
if [ -n "$reason" ]; then
  echo "SKIPPED: $reason"
  exit $SKIPPED
fi
started=$SECONDS
if ! nice bash "$source_dir/scripts/package" --build-dir "$work/package" >"$work/package.log" 2>&1; then
  cat "$work/package.log"
  echo "FAILED: scripts/package"
  exit 1
fi
deb=$(tail -n 1 "$work/package.log")
echo "The package: $deb, $(du -k "$deb" | cut -f1) kB, built in $((SECONDS - started)) s"
if [ "$(id -u)" -eq 0 ]; then
  main_as_root "$deb"
else
  exec sudo -n env "KARUSSELL_CACHE=$DEBIAN_ROOT_CACHE" bash "$0" --as-root "$work" "$deb"
fi
