#!/usr/bin/env bash
# Hashing a large installation: the work-list compilation against `sha512sum` over the same files.
#   bench/hashing.sh [BUILDDIR]    (default build/; needs its tests/app/worklist_bench)
# Makes BENCH_HASH_FILES files of BENCH_HASH_MIB MiB in all below a temporary directory, and a
# manifest in which every file has changed and has three patch candidates whose source hashes do
# not match, so that a compiler which hashed per candidate would read each file four times.
# Prints the best CPU and wall time of BENCH_RUNS runs of each and their ratios.
set -euo pipefail
[ "${1:-}" = --help ] || [ "${1:-}" = -h ] && { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/tests/app/worklist_bench
[ -x "$bench" ] || { echo "hashing.sh: $bench not built" >&2; exit 1; }
files=${BENCH_HASH_FILES:-200}
mib=${BENCH_HASH_MIB:-1024}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/install/bin" "$work/temp"

per=$(( mib * 1024 / files ))
head -c $(( mib * 1024 * 1024 )) /dev/urandom > "$work/all"
split -a 4 -d -b "${per}K" "$work/all" "$work/install/bin/f"
rm "$work/all"
other=$(printf 'x' | sha512sum | cut -d' ' -f1)
{
  echo "[main]"
  for f in "$work"/install/bin/f*; do
    n=bin\\$(basename "$f")
    echo "$n._lzma2_=$other::1::$other::1::bin/$(basename "$f")"
    for p in a b c; do
      echo "${n}_${p}_patch_=$other::1::$other::1::bin/$(basename "$f")"
    done
  done
} > "$work/temp/ov3_client_macosx.ini"

# CPU seconds (user + system) of one run: the machine is shared, and wall time measures the
# neighbours as much as the program.
cpu() { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{ print $1 + $2 }'; }
best() { sort -g | head -1; }
# Wall seconds: the compilation reads several files at a time, sha512sum one.
wall() { /usr/bin/time -f '%e' "$@" 2>&1 >/dev/null | tail -1; }
cat "$work"/install/bin/f* > /dev/null # same page cache for both
ours=$(for _ in $(seq "$runs"); do cpu "$bench" "$work/install" "$work/temp"; done | best)
theirs=$(for _ in $(seq "$runs"); do cpu sha512sum "$work"/install/bin/f*; done | best)
ours_wall=$(for _ in $(seq "$runs"); do wall "$bench" "$work/install" "$work/temp"; done | best)
theirs_wall=$(for _ in $(seq "$runs"); do wall sha512sum "$work"/install/bin/f*; done | best)
echo "files $(ls "$work/install/bin" | wc -l) MiB $mib (best of $runs runs; $(nproc) cores)"
echo "work-list compilation: $ours s CPU, $ours_wall s wall"
echo "sha512sum:             $theirs s CPU, $theirs_wall s wall"
awk -v a="$ours" -v b="$theirs" -v c="$ours_wall" -v d="$theirs_wall" \
  'BEGIN { printf "ratio:                 %.2f CPU, %.2f wall\n", a / b, c / d }'
