#!/usr/bin/env bash
# Times a real update of a large sample product against nginx on 127.0.0.1, beside the time to
# fetch the same bytes with curl and hash them with sha512sum, and to hash the installation.
#   bench/update.sh [--build DIR] [--scale FILES:MIB] [--keep] [--wrap 'CMD ARGS']
#                                                         (defaults: build/, 1000:200)
# Builds (or reuses) the sample product with scripts/sample-product.sh --scale, its release
# (timed), installs version 1, runs step one (timed), then step two under /usr/bin/time -v: its
# wall time, the span its log gives to the work itself, and its peak memory. Writes the table
# to bench/work/update/results.md (BENCH_WORK=DIR moves bench/work) and prints it. --keep uses
# the product and release of an earlier run as they are, even if the updater was rebuilt since.
# --wrap runs step two under CMD, e.g. --wrap 'perf record -k CLOCK_REALTIME -o step2.perf'; the
# staged updater it runs is stripped, but its code lies where it lies in the build's updater.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; }
build=$root/build scale=1000:200 keep=0 wrap=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --wrap) wrap=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
release_tool=$build/bin/ov3-release
for need in "$release_tool" "$build/update.app/Contents/MacOS/update" /usr/bin/time curl; do
  [ -x "$need" ] || command -v "$need" >/dev/null \
    || { echo "update.sh: $need is missing (build first)" >&2; exit 2; }
done
work=${BENCH_WORK:-$root/bench/work}/update
mkdir -p "$work"
source "$root/tests/e2e/updaterun.sh"
export QT_QPA_PLATFORM=offscreen

seconds() { sed -n 's/.*Elapsed (wall clock) time.*: //p' "$1" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }'; }
peak_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$1"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The product and the release, rebuilt when the updater changed (it is part of the product).
key=$( (cat "$build/update.app/Contents/MacOS/update" "$root/tests/sample/scale.c" \
  "$root/scripts/sample-product.sh"; echo "$scale") | sha256sum | cut -c1-16)
if [ "$keep" -eq 1 ] && [ -s "$work/product.key" ]; then
  echo "update.sh: using the product and release built earlier"
elif [ "$(cat "$work/product.key" 2>/dev/null)" != "$key" ]; then
  rm -f "$work/product.key"
  echo "update.sh: building the sample product at scale $scale"
  "$root/scripts/sample-product.sh" --build "$build" --scale "$scale" "$work/sample" >/dev/null
  rm -rf "$work/server"
  /usr/bin/time -v -o "$work/release.time" "$release_tool" build \
    --key "$root/keys/demo/private.pem" --version 3200 --display 3.2.0 \
    --new "$work/sample/v2/$BUNDLE/Contents" --old 3100="$work/sample/v1/$BUNDLE/Contents" \
    --out "$work/server" >"$work/release.log" 2>&1 || { cat "$work/release.log" >&2; exit 1; }
  "$release_tool" versions --out "$work/versions.bin" alpha=3200:3.2.0 stable=3100:3.1.0 >/dev/null
  echo "$key" >"$work/product.key"
fi
v1=$work/sample/v1/$BUNDLE/Contents v2=$work/sample/v2/$BUNDLE/Contents

state=$work/nginx run=$work/run
rm -rf "$state" "$run"
url=$("$root/scripts/updateserver.sh" start --versions "$work/versions.bin" --owner $$ "$state" \
  "$work/server")
trap 'end_run "$run"; "$root/scripts/updateserver.sh" stop "$state"' EXIT
install_version "$work/sample" 1 "$run"
write_update_ini "$run/config/update.ini" "[Channel]" "alpha=$url/updater-images/client/"
sync

# Step one, timed; the step two it starts is stopped during its start-up delay (before it does
# anything) and run again under /usr/bin/time, the way step one starts it.
/usr/bin/time -v -o "$work/step1.time" env TMPDIR="$run/tmp" OV3_CONFIG_DIR="$run/config" \
  OV3_UNATTENDED=1 OV3_CLIENT_RECORD="$run/record" \
  "$(installed_contents "$run")/SharedSupport/update.app/Contents/MacOS/update" client_macosx 3200 \
  >"$run/step1.log" 2>&1 </dev/null
for i in $(seq 1 500); do
  pid=$(pids_below "$run/tmp" MacOS/update | head -n1 || true)
  [ -z "$pid" ] || break
  sleep 0.01
done
[ -n "$pid" ] || { echo "update.sh: step two did not start" >&2; exit 1; }
staged=$(readlink "/proc/$pid/exe")
kill -KILL "$pid"
while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
step1_requests=$(wc -l <"$state/access.log")
logs_before=$(ls "$run/tmp/orvane_update_log" | wc -l)
/usr/bin/time -v -o "$work/step2.time" env TMPDIR="$run/tmp" OV3_CONFIG_DIR="$run/config" \
  OV3_UNATTENDED=1 OV3_CLIENT_RECORD="$run/record" $wrap "$staged" >"$run/step2.log" 2>&1 </dev/null
wait_for_client "$run" 1 30 || { show_run_logs "$run" >&2; echo "update.sh: no client start" >&2; exit 1; }
diff <(tree_listing "$v2") <(tree_listing "$(installed_contents "$run")" '^SharedSupport/update\.ini$') \
  >/dev/null || { echo "update.sh: the installation differs from version 2" >&2; exit 1; }

# The span of the work itself, from the step two log: from the session start to its end,
# without the start-up delay and the pause before the client starts.
step2_log=$(ls -tr "$run/tmp/orvane_update_log"/* | tail -n1)
work_span=$(awk -F'\t' '/details: Starting update process for client/ && !a { a = $1 }
  /details: Update successfully finished/ { b = $1 }
  END { split(a, x, /[ :]/); split(b, y, /[ :]/)
        printf "%.2f", (y[2] * 3600 + y[3] * 60 + y[4] + y[5] / 1000) - (x[2] * 3600 + x[3] * 60 + x[4] + x[5] / 1000) }' "$step2_log")

# Where the work went, from the same log: comparing the installation with the manifest (which
# hashes every installed file), downloads, replacement, and deletions with the clean-up.
phases=$(awk -F'\t' '
  function at(s,  x) { split(s, x, /[ :]/); return x[2] * 3600 + x[3] * 60 + x[4] + x[5] / 1000 }
  /details: Compiling download and replace list/ && !c { c = at($1) }
  /details: Downloading files$/ && !d { d = at($1) }
  /details: Starting file updates/ && !r { r = at($1) }
  /details: Starting deleting files/ && !x { x = at($1) }
  /details: Update successfully finished/ { e = at($1) }
  END { printf "%.2f s compare, %.2f s download, %.2f s replace, %.2f s delete and clean up", d - c, r - d, x - r, e - x }' "$step2_log")

# What step two fetched, and the same bytes fetched with curl (six at a time, as the updater)
# and hashed with sha512sum.
tail -n +"$((step1_requests + 1))" "$state/access.log" | awk '{ print $7 }' >"$work/fetched.paths"
fetched=$(tail -n +"$((step1_requests + 1))" "$state/access.log" | awk '{ s += $10 } END { print s + 0 }')
rm -rf "$work/curl" && mkdir -p "$work/curl"
(cd "$work/curl" && awk -v u="$url" '{ printf "url = \"%s%s\"\noutput = \"f%05d\"\n", u, $1, NR }' \
  "$work/fetched.paths" >"$work/curl.config")
sync
start=$(date +%s.%N)
(cd "$work/curl" && curl -s --parallel --parallel-max 6 --config "$work/curl.config" 2>/dev/null \
  && sha512sum f* >/dev/null)
baseline=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.2f", a - b }')
# Any updater that checks the installed files reads all of them: sha512sum of version 1, from
# the page cache as the updater found it.
find "$v1" -type f -print0 | xargs -0 cat >/dev/null
start=$(date +%s.%N)
(cd "$v1" && find . -type f -print0 | xargs -0 sha512sum >/dev/null)
install_hash=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.2f", a - b }')

# Bytes: the product, all of its containers, and what a whole-file updater would fetch (the
# container of every changed or added file).
product=$(du -sb "$v2" | cut -f1)
containers=$(find "$work/server/3200" -name '*._lzma2_' ! -name '*.ini._lzma2_' -printf '%s\n' | awk '{ s += $1 } END { print s }')
whole=0 changed=0
while IFS= read -r path; do
  if [ -f "$v1/$path" ] && cmp -s "$v1/$path" "$v2/$path"; then continue; fi
  changed=$((changed + 1))
  case $path in
    SharedSupport/*) c=$work/server/3200/common_client/${path#SharedSupport/}._lzma2_ ;;
    *) c=$work/server/3200/client/$path._lzma2_ ;;
  esac
  [ -f "$c" ] && whole=$((whole + $(stat -c %s "$c")))
done < <(cd "$v2" && find . -type f -printf '%P\n')

files=$(find "$v2" -type f | wc -l)
step2=$(seconds "$work/step2.time")
{
  echo "Update of the sample product at scale $scale: $files files, $(mib "$product") MiB;" \
    "$changed changed or added in version 2. $(nproc) cores, load average" \
    "$(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%d)."
  echo
  echo '| measure | value |'
  echo '|---|---|'
  echo "| step two, wall (with its 2 s start-up delay and 1 s before the client starts) | $step2 s |"
  echo "| step two, its work (session start to end, from its log) | $work_span s |"
  echo "| curl (6 at a time) + sha512sum of the same bytes | $baseline s |"
  echo "| step two work / baseline (target at most 1.5) | $(ratio "$work_span" "$baseline") |"
  echo "| sha512sum of the installation, one process | $install_hash s |"
  echo "| step two work / (baseline + that) | $(ratio "$work_span" "$(awk -v a="$baseline" -v b="$install_hash" 'BEGIN { print a + b }')") |"
  echo "| step two work by phase | $phases |"
  echo "| step two peak memory (target under 150 MiB) | $(peak_mib "$work/step2.time") MiB |"
  echo "| bytes fetched by step two | $(mib "$fetched") MiB |"
  echo "| against the product ($(mib "$product") MiB) | $(ratio "$fetched" "$product") |"
  echo "| against all its containers ($(mib "$containers") MiB) | $(ratio "$fetched" "$containers") |"
  echo "| against a whole-file updater ($(mib "$whole") MiB) | $(ratio "$fetched" "$whole") |"
  echo "| step one, wall / peak memory | $(seconds "$work/step1.time") s / $(peak_mib "$work/step1.time") MiB |"
  if [ -f "$work/release.time" ]; then
    echo "| release build (ov3-release build), wall / peak memory | $(seconds "$work/release.time") s / $(peak_mib "$work/release.time") MiB |"
  fi
} >"$work/results.md"
cat "$work/results.md"
