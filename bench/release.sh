#!/usr/bin/env bash
# Times ov3-release build on two client trees: one made of the generated executable pairs of
# the engine benchmark, and a generated tree of 1,000 files. Records wall and CPU time, peak
# memory (/usr/bin/time -v) and the bytes of the release in bench/work/release/results.md.
#   bench/release.sh [OV3_RELEASE]   (default: builds build-bench/bin/ov3-release)
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
if [ $# -ge 1 ]; then
  rel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
else
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV3_BUILD_APP=OFF \
    -DOV3_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench --target ov3_release >/dev/null
  rel=$PWD/build-bench/bin/ov3-release
fi
work=${BENCH_WORK:-$PWD/bench/work}/release
mkdir -p "$work"
results=$work/results.md

# exe_tree: old/ and new/ Contents trees of generated programs (built once, then reused).
exe_tree() {
  local dir=$work/exe pairs=$work/pairs
  [ -d "$dir/new" ] && return 0
  local pair
  for pair in "app macho 3000 1" "big macho 26000 0" "libcore elf-x64 3000 1" \
    "libarm elf-arm 3000 1" "win pe32 3000 1" "win64 pe32plus 3000 1"; do
    set -- $pair
    bash tests/fixtures/make_exe_pair.sh "$pairs" "$1" "$2" "$3" "$4" strip >/dev/null
  done
  local v
  for v in old new; do
    mkdir -p "$dir/$v/MacOS" "$dir/$v/Frameworks" "$dir/$v/Resources/windows" \
      "$dir/$v/SharedSupport/update.app/Contents/MacOS"
    cp "$pairs/app.$v" "$dir/$v/MacOS/Orvane"
    cp "$pairs/big.$v" "$dir/$v/MacOS/OrvaneHelper"
    cp "$pairs/libcore.$v" "$dir/$v/Frameworks/libcore.so"
    cp "$pairs/libarm.$v" "$dir/$v/Frameworks/libarm.so"
    cp "$pairs/win.$v" "$dir/$v/Resources/windows/orvane.dll"
    cp "$pairs/win64.$v" "$dir/$v/Resources/windows/orvane64.dll"
    cp "$pairs/app.$v" "$dir/$v/SharedSupport/update.app/Contents/MacOS/update"
  done
}

# text_tree: 1,000 files in 25 directories (texts, incompressible data, fixture programs);
# the new version changes one in ten, drops one in fifty and adds twenty, and drops a directory.
text_tree() {
  local dir=$work/files
  [ -d "$dir/new" ] && return 0
  python3 - "$dir" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(17)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 9)))
         for _ in range(4000)]
def text(n):
    return ('\n'.join(' '.join(rnd.choice(words) for _ in range(12)) for _ in range(n)) + '\n').encode()
files = {}
for i in range(1000):
    d = 'Resources/part%02d' % (i % 25)
    if i % 10 == 9:
        files['%s/blob%04d.bin' % (d, i)] = rnd.randbytes(rnd.randint(4096, 65536))
    else:
        files['%s/text%04d.txt' % (d, i)] = text(rnd.randint(10, 400))
new = dict(files)
for i, name in enumerate(sorted(files)):
    if name.startswith('Resources/part24/'):
        del new[name]
    elif i % 50 == 7:
        del new[name]
    elif i % 10 == 3:
        data = bytearray(files[name])
        at = rnd.randrange(len(data))
        data[at:at] = text(3)
        new[name] = bytes(data)
for i in range(20):
    new['Resources/added/new%02d.txt' % i] = text(50)
for version, tree in (('old', files), ('new', new)):
    for name, data in tree.items():
        path = os.path.join(root, version, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)
PY
}

# measure LABEL DIR: builds version 2 from DIR/new with DIR/old as version 1.
measure() {
  local label=$1 dir=$2 out=$work/server-$1
  rm -rf "$out" "$work/key"
  "$rel" keygen "$work/key" >/dev/null
  /usr/bin/time -v -o "$work/$label.time" "$rel" build --key "$work/key/private.pem" \
    --version 2 --display 2.0 --new "$dir/new" --old "1=$dir/old" --out "$out" \
    >"$work/$label.table"
  local wall cpu rss inputs
  wall=$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$work/$label.time")
  cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.1f", u + s}' \
    "$work/$label.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$work/$label.time")
  inputs=$(du -sb "$dir/new" | cut -f1)
  printf '| %s | %s | %s | %s s | %s MiB | %s |\n' "$label" "$(find "$dir/new" -type f | wc -l)" \
    "$inputs" "$cpu" "$rss" "$wall" >>"$results"
  { echo; echo "$label:"; echo '```'; cat "$work/$label.table"; echo '```'; } >>"$work/tables.md"
}

exe_tree
text_tree
: >"$work/tables.md"
{
  echo "ov3-release build, $(nproc) cores, $(date -u +%Y-%m-%d)"
  echo
  echo '| tree | files | bytes | CPU | peak memory | wall |'
  echo '|---|---|---|---|---|---|'
} >"$results"
measure executables "$work/exe"
measure files-1000 "$work/files"
cat "$work/tables.md" >>"$results"
cat "$results"
