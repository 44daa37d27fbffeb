#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# bash scripts/run with the programs already built (KARUSSELL_BIN), headless, keys from a pipe:
# - a panel option the panel does not take points to this script's help, status 2, and no
#   simulator starts;
# - a simulator option it does not take gives the simulator's own message and status 2;
# - a run keeps its trace in the user's state folder and says so at the end;
# - after the simulator fell silent, the script says that the silence came from the simulator,
#   and the panel advises no check of that simulator, which is gone;
# - the options its help names are those of the panel and the simulator.
#   bash run_script_test.sh SOURCE_FOLDER
set -euo pipefail
run=$1/scripts/run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state
fail() { echo "FAILED: $*" >&2; exit 1; }

# run_script KEYS ARG...: runs the script with KEYS on its input, which stays open for
# $KEEP_INPUT_OPEN seconds (the end of the input ends the panel); its status, output and errors in
# $status, $work/out and $work/err.
run_script() {
  local keys=$1 feeder
  shift
  status=0
  mkfifo "$work/keys"
  { printf '%s' "$keys"; exec sleep "${KEEP_INPUT_OPEN:-0}"; } >"$work/keys" 2>/dev/null &
  feeder=$!
  timeout 60 bash "$run" "$@" <"$work/keys" >"$work/out" 2>"$work/err" || status=$?
  kill "$feeder" 2>/dev/null || true
  wait "$feeder" 2>/dev/null || true
  rm -f "$work/keys"
}

run_script "" --headless --serv 8080
[ $status -eq 2 ] || fail "a panel typo ends with status 2, not $status"
[ "$(cat "$work/err")" = "scripts/run: unknown option '--serv'
Try 'bash scripts/run --help' for more information." ] || fail "a panel typo points to the script's help: $(cat "$work/err")"

run_script "" --headless -- --bogus
[ $status -eq 2 ] || fail "a simulator option it does not take ends with status 2, not $status"
grep -qx "mc_simulator: unknown option '--bogus'" "$work/err" || fail "the simulator's own message: $(cat "$work/err")"
grep -q 'did not start' "$work/err" && fail "a refused option is no failed start: $(cat "$work/err")"

run_script jq --headless
[ $status -eq 0 ] || fail "j and q end with status 0, not $status: $(cat "$work/err")"
traces=("$XDG_STATE_HOME"/karussell/traces/run-*.trace.gz)
[ ${#traces[@]} -eq 1 ] && [ -s "${traces[0]}" ] || fail "one trace in the state folder: ${traces[*]}"
grep -qxF "The trace of the line: ${traces[0]}" "$work/out" || fail "the end names the trace: $(cat "$work/out")"

KEEP_INPUT_OPEN=30 run_script j --headless -- --silent-after 3
[ $status -eq 1 ] || fail "a silent MC ends with status 1, not $status"
grep -q '^scripts/run: the MC was the simulator started here, now stopped: its silence came from the simulator' \
  "$work/out" || fail "the silence is put down to the simulator: $(cat "$work/out")"
# The simulator is gone with the panel: the panel names the silence but advises no check of it.
grep -qx "leitpult: /dev/pts/[0-9]*: no reply from the simulated MC for 3 s" "$work/err" ||
  fail "the panel names the simulated MC's silence: $(cat "$work/err")"
grep -q mc_check "$work/err" && fail "no check of a simulator that is gone is advised: $(cat "$work/err")"
# Every option that the script's help names is one of the panel or the simulator.
programs_help=$("$KARUSSELL_BIN/leitpult" --help; "$KARUSSELL_BIN/mc_simulator" --help)
for option in $(bash "$run" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  grep -qE -- "^ +$option( |$)" <<<"$programs_help" || [ "$option" = --port ] ||
    fail "bash scripts/run --help names $option, which neither program's help has"
done
echo "the script's errors, its trace and its silence, and its options"
