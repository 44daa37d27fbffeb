#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Draws a made-up trace of the panel's turns (two requests and their replies about every
# millisecond, the carousel at 0.66 revolutions a second) with karussell-plot and prints the
# trace's size, the time taken and the plot's peak memory (VmHWM), which must not grow with the
# trace's lines.
# Usage: bench/plot_memory.sh [folder of the built programs, default build/bin] [MINUTES, default 60]
set -euo pipefail

bin_dir=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bin"}
minutes=${2:-60}
program="$bin_dir/karussell-plot"

if [ ! -x "$program" ]; then
  echo "$program: not found or not executable (build it first)" >&2
  exit 1
fi

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
awk -v seconds="$((minutes * 60))" 'BEGIN {
  print "karussell-trace 1 writer leitpult clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0"
  print "1000 pc 6d command m direction"; print "1000 pc 72 argument m direction r"
  print "1100 pc 65 command e energy"; print "1100 pc 28 argument e energy 40"
  for (t = 2000; t < seconds * 1e6; t += 1061) {
    slot = int(t / 1e6 * 0.66 * 96) % 96
    printf "%d pc 77 request w slot\n%d mc %02x reply w slot %d\n", t, t + 90, slot, slot
    printf "%d pc 6c request l direction\n%d mc 72 reply l direction r\n", t + 500, t + 590
  }
}' >"$folder/run.trace"

start=$(date +%s%N)
"$program" "$folder/run.trace" -o "$folder/run.png" --csv "$folder/run.csv" &
pid=$!
peak_kb=0
# The peak as the kernel keeps it, read while the plot lives (it waits for gnuplot at the end).
while kill -0 "$pid" 2>/dev/null; do
  kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$kb" ] && peak_kb=$kb
  sleep 0.05
done
wait "$pid"
end=$(date +%s%N)

awk -v minutes="$minutes" -v bytes="$(stat -c %s "$folder/run.trace")" -v ns="$((end - start))" \
  -v kb="$peak_kb" 'BEGIN {
  printf "karussell-plot: a trace of %d minutes (%.0f MB) drawn in %.1f s, peak memory %.1f MB\n",
    minutes, bytes / 1e6, ns / 1e9, kb / 1024
}'
