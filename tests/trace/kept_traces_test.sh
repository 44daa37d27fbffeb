#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/run keeps the newest 20 of its traces: the older ones go, each said, and nothing else
# in the folder is touched.
#   bash kept_traces_test.sh SOURCE_FOLDER
set -euo pipefail
source "$1/scripts/common.sh"

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# 23 runs a second apart, plain and compressed, and a file of the user's own.
for i in $(seq 10 32); do
  suffix=.trace; [ $((i % 2)) -eq 0 ] && suffix=.trace.gz
  : >"$folder/run-20260101-0000$i$suffix"
done
: >"$folder/mine.trace"

said=$(keep_newest_traces "$folder" 20)
[ "$(ls "$folder" | grep -c '^run-')" -eq 20 ] || fail "20 runs stay: $(ls "$folder")"
for gone in 10 11 12; do
  [ ! -e "$folder/run-20260101-0000$gone.trace" ] && [ ! -e "$folder/run-20260101-0000$gone.trace.gz" ] ||
    fail "the oldest, run $gone, goes"
  grep -q "^Removed the old trace $folder/run-20260101-0000$gone.trace" <<<"$said" || fail "run $gone said: $said"
done
[ "$(wc -l <<<"$said")" -eq 3 ] || fail "one line for each: $said"
[ -e "$folder/mine.trace" ] || fail "a trace of another name stays"
[ -z "$(keep_newest_traces "$folder" 20)" ] || fail "with 20 nothing goes, nothing is said"
echo "kept the newest 20"
