#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What bash scripts/test reads from ctest's JUnit file: the counts of a pass, and each skipped
# test with the reason in its output (a gtest skip, whose message is XML-escaped, and a script's
# SKIPPED line).
#   bash results_test.sh SOURCE_FOLDER
set -euo pipefail
source "$1/scripts/test_results.sh"
fixture=$(dirname "$0")/results.xml
fail() { echo "FAILED: $*" >&2; exit 1; }

counts=$(junit_counts "$fixture")
[ "$counts" = "1 1 2" ] || fail "1 passed, 1 failed, 2 skipped: got $counts"
skipped=$(junit_skipped "$fixture")
expected='  SKIPPED: A.Skips: needs root & <a>
  SKIPPED: sh_skip: no root here, so not'
[ "$skipped" = "$expected" ] || fail "the skipped tests with their reasons: got
$skipped"
echo "counts and reasons read"
