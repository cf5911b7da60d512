# Shared helpers of the end-to-end tests (sourced): failures are counted, not fatal, so that one
# run reports every difference; finish() turns the count into the exit status.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { # WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# A fresh directory for one test below the build tree's e2e work area, emptied first.
test_dir() { # NAME
  local dir=$E2E_WORK/$1
  rm -rf "$dir" && mkdir -p "$dir" && echo "$dir"
}

# The access mode of PATH in octal, e.g. 755.
mode_of() { stat -c %a "$1"; }
