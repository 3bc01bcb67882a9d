#!/usr/bin/env bash
# Runs the hardening tests and writes the figures they measure (latencies
# under slow clients, time until hanging heads are cut off) to
# tests/hardening/REPORT.md. The tests assert behaviour only; the figures
# are for reading, and differ from machine to machine.
#
#   tests/hardening/make_report.sh [build dir]     default: build/test
#
# The build folder must be configured already (scripts/test does that); the
# two targets needed are built here.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$ROOT/build/test}
REPORT="$ROOT/tests/hardening/REPORT.md"

if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  echo "make_report.sh: $BUILD is not a configured build folder (run scripts/test first)" >&2
  exit 2
fi
cmake --build "$BUILD" --target hardening_tests quorvane-coordinator-mcp -j2 >/dev/null

figures=$(mktemp)
log=$(mktemp)
trap 'rm -f "$figures" "$log"' EXIT

if ! QC_BINARY="$BUILD/src/quorvane-coordinator-mcp" QC_HARDENING_FIGURES="$figures" \
    timeout 900 "$BUILD/tests/hardening/hardening_tests" >"$log" 2>&1; then
  cat "$log" >&2
  echo "make_report.sh: the hardening tests failed; no report written" >&2
  exit 1
fi

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
sanitize=$(sed -n 's/^SANITIZE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
{
  echo "# Hardening figures"
  echo
  echo "Written by \`tests/hardening/make_report.sh\`; do not edit by hand. The hardening"
  echo "tests check behaviour (exact answers, connections closed, the server still"
  echo "serving); these are the times they measured on the way, for reading only."
  echo
  echo "- When: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "- Machine: $(nproc) CPUs, $(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- Build: ${build_type:-default}${sanitize:+, sanitizer $sanitize}"
  echo "- Tests: $(grep -c '^\[       OK \]' "$log") passed"
  echo
  echo "| Measurement | Result |"
  echo "|---|---|"
  while IFS=$'\t' read -r name value; do
    echo "| $name | $value |"
  done <"$figures"
  echo
  echo "Slow clients send \`POST /mcp HTTP/1.1\` and part of a header, then nothing."
  echo "The binary keeps its fixed 30-second head time-out; the in-process server"
  echo "runs with 1 second so that the cut-off itself can be watched."
} >"$REPORT"
echo "wrote $REPORT"
