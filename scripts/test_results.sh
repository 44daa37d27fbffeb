# SPDX-License-Identifier: GPL-2.0-or-later
# What bash scripts/test reads from the JUnit file that ctest writes (ctest --output-junit).
# shellcheck shell=bash

# junit_skipped JUNIT: each test that ctest's JUnit file reports as not run, with the reason it
# gave in its output: gtest's "FILE:LINE: Skipped" and the message after it, or a script's
# "SKIPPED: ...".
junit_skipped() {
  awk '
    function text(s) { gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s); return s }
    /<testcase / { match($0, /name="[^"]*"/); name = text(substr($0, RSTART + 6, RLENGTH - 7)); skipped = $0 ~ /status="notrun"/; reason = ""; grab = 0; next }
    !skipped { next }
    grab && /^\[  SKIPPED \]/ { grab = 0; next }
    grab { sub(/^[ \t]*<system-out>/, ""); if (NF) reason = reason (reason == "" ? "" : " ") $0; next }
    /: Skipped$/ { grab = 1; next }
    /^[ \t]*(<system-out>)?SKIPPED: / { sub(/^[ \t]*(<system-out>)?SKIPPED: /, ""); reason = $0 }
    /<\/testcase>/ { printf "  SKIPPED: %s: %s\n", name, (reason == "" ? "(no reason given)" : text(reason)); skipped = 0 }
  ' "$1"
}

# junit_counts JUNIT: "PASSED FAILED SKIPPED" of ctest's JUnit file.
junit_counts() {
  sed -nE '/<testsuite/,/>/ s/^[[:space:]]*(tests|failures|skipped)="([0-9]+)"/\1 \2/p' "$1" |
    awk '{ n[$1] = $2 } END { printf "%d %d %d\n", n["tests"] - n["failures"] - n["skipped"], n["failures"], n["skipped"] }'
}
