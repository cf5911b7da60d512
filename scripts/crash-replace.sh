#!/usr/bin/env bash
# Kills the file replacement at random moments, any number of times, and checks every continued
# session (the crash test of the test suite, with more runs).
#   scripts/crash-replace.sh [RUNS] [SEED]     default 200 runs, a random seed
# Needs a build in build/ (scripts/test.sh or cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
runs=${1:-200}
seed=${2:-$RANDOM$RANDOM}
binary=build/tests/app/install_test
[ -x "$binary" ] || { echo "crash-replace.sh: $binary is missing; build first" >&2; exit 2; }

echo "crash-replace.sh: $runs runs, seed $seed"
OV3_CRASH_RUNS=$runs OV3_CRASH_SEED=$seed QT_QPA_PLATFORM=offscreen \
  "$binary" --gtest_filter='ReplaceCrash.*' 2>/dev/null | grep -E '^\[|kills|Failure|unexpected|missing|run '
