#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Pipes a million slot pulses ('z' lines, then 'q') through zaehlprobe and prints how many lines
# per second it handles.
# Usage: bench/zaehlprobe.sh [folder of the built programs, default build/bin]
set -euo pipefail

bin_dir=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bin"}
program="$bin_dir/zaehlprobe"
lines=1000000

if [ ! -x "$program" ]; then
  echo "$program: not found or not executable (build it first)" >&2
  exit 1
fi

input=$(mktemp)
trap 'rm -f "$input"' EXIT
awk -v lines="$lines" 'BEGIN { for (i = 0; i < lines; i++) print "z"; print "q" }' >"$input"

start=$(date +%s%N)
output_bytes=$(cat "$input" | "$program" | wc -c)
end=$(date +%s%N)

elapsed_ns=$((end - start))
awk -v lines="$lines" -v ns="$elapsed_ns" -v bytes="$output_bytes" 'BEGIN {
  seconds = ns / 1e9
  printf "zaehlprobe: %d lines in %.3f s, %.0f lines/s, %d bytes written\n", lines, seconds, lines / seconds, bytes
}'
