#!/usr/bin/env bash
# Shows a real two-step update: builds everything, makes the sample product "Orvane 3 Client"
# at three versions and the release of 3.2.0, serves it from a local nginx, installs 3.1.0 and
# starts the installed updater as the client would. Checks that the installation ends equal to
# 3.2.0, byte for byte and mode for mode, and prints what was downloaded.
#   scripts/demo.sh [--window] [--out DIR]
# --window shows the updater's window (under Xvfb when there is no display, with a screenshot
# in DIR); without it the updater runs unattended. DIR (default: a new directory in $TMPDIR)
# keeps every file of the run. Nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

window=0
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --window) window=1; shift ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/ov3-demo.XXXXXX")
mkdir -p "$out"
out=$(cd "$out" && pwd)

source tests/e2e/updaterun.sh
stage() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }

stage "installing what is missing"
bash scripts/install-deps.sh
stage "building (build/)"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build

stage "sample product: Orvane 3 Client 3.0.0, 3.1.0 and 3.2.0"
scripts/sample-product.sh --build build "$out/sample"
say "built in $out/sample (v0, v1, v2)"

stage "release 3.2.0, with patches from 3.1.0"
release=build/bin/ov3-release
rm -rf "$out/server"
"$release" build --key keys/demo/private.pem --version 3200 --display 3.2.0 \
  --new "$out/sample/v2/$BUNDLE/Contents" --old 3100="$out/sample/v1/$BUNDLE/Contents" \
  --release tests/e2e/release.ini --out "$out/server"
"$release" versions --out "$out/versions.bin" alpha=3200:3.2.0 stable=3100:3.1.0
say "release tree in $out/server/3200, version answer in $out/versions.bin"

stage "update server"
url=$(scripts/updateserver.sh start --versions "$out/versions.bin" --owner $$ "$out/nginx" \
  "$out/server")
run=$out/run
tail_pid=""
cleanup() {
  [ -z "$tail_pid" ] || kill "$tail_pid" 2>/dev/null || true
  [ -z "${xvfb_pid:-}" ] || kill "$xvfb_pid" 2>/dev/null || true
  end_run "$run"
  scripts/updateserver.sh stop "$out/nginx"
}
trap cleanup EXIT
say "nginx serves $url/updater-images/client/ (logs in $out/nginx)"

stage "installing Orvane 3 Client 3.1.0"
rm -rf "$run"
install_version "$out/sample" 1 "$run"
write_update_ini "$run/config/update.ini" "[Channel]" "alpha=$url/updater-images/client/"
say "installed in $run/home; alpha channel set in $run/config/update.ini"

# Prints each file nginx serves, as it happens (polling its log, so that nothing but this
# script's own subshell needs stopping).
follow_downloads() {
  (
    seen=0
    while :; do
      lines=$(wc -l <"$out/nginx/access.log")
      if [ "$lines" -gt "$seen" ]; then
        sed -n "$((seen + 1)),${lines}p" "$out/nginx/access.log" | while read -r -a f; do
          printf '   fetched %-66s %9s bytes\n' "${f[6]#*/updater-images/client/}" "${f[9]}"
        done
        seen=$lines
      fi
      sleep 0.2
    done
  ) &
  tail_pid=$!
}
log_lines() { wc -l <"$out/nginx/access.log"; }
served_bytes() { # FIRST [LAST]: bytes nginx sent for the lines FIRST..LAST of its log
  sed -n "$1,${2:-\$}p" "$out/nginx/access.log" | awk '{ s += $10 } END { print s + 0 }'
}

# Unattended unless the window is asked for; without a display the window goes to Xvfb, and a
# screenshot of step two is taken from there.
unattended=(OV3_UNATTENDED=1 QT_QPA_PLATFORM=offscreen)
screenshot=""
if [ "$window" -eq 1 ]; then
  unattended=()
  if [ -z "${DISPLAY:-}" ]; then
    for display in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$display" ] || break; done
    Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=:$display
    screenshot=$out/window.png
    sleep 1
  fi
fi

# Once the updater of step two runs, waits until its window shows and takes the screenshot.
take_screenshot() {
  local i
  for i in $(seq 1 600); do
    [ -n "$(pids_below "$run/tmp")" ] && break
    sleep 0.1
  done
  sleep 2.5
  import -display "$DISPLAY" -window root "$screenshot" 2>/dev/null \
    && convert "$screenshot" -trim +repage "$screenshot" \
    && say "screenshot of step two: $screenshot"
}

stage "step one: the installed updater (3.1.0) stages the new one"
[ -z "$screenshot" ] || { take_screenshot & }
follow_downloads 1
step1_first=1
env TMPDIR="$run/tmp" OV3_CONFIG_DIR="$run/config" OV3_CLIENT_RECORD="$run/record" \
  OV3_VERSION_URL="$url" "${unattended[@]}" \
  "$(installed_contents "$run")/SharedSupport/update.app/Contents/MacOS/update" \
  >"$run/step1.log" 2>&1 </dev/null || { show_run_logs "$run"; exit 1; }
step2_first=$(( $(log_lines) + 1 ))
say "updater staged in $(ls -d "$run"/tmp/orvane_temp_* 2>/dev/null | head -n1)"

stage "step two: the new updater downloads, patches and replaces the client's files"
if ! wait_for_client "$run" 1 300; then
  show_run_logs "$run"
  echo "demo: the client was not restarted" >&2
  exit 1
fi
wait_run_idle "$run" 60 || true
sleep 0.3 # the last lines of the log
kill "$tail_pid" 2>/dev/null || true
tail_pid=""
say "client restarted: $(tail -n1 "$run/record")"

stage "check: the installation against a fresh 3.2.0"
v2=$out/sample/v2/$BUNDLE/Contents
if diff <(tree_listing "$v2") \
        <(tree_listing "$(installed_contents "$run")" '^SharedSupport/update\.ini$') >"$out/diff"; then
  say "equal to 3.2.0, byte for byte and mode for mode"
else
  echo "demo: the installation differs from 3.2.0 (see $out/diff)" >&2
  exit 1
fi

files=$(find "$v2" -type f | wc -l)
product=$(find "$v2" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
containers=$(find "$out/server/3200" -type f -name '*._lzma2_' ! -name '*.ini._lzma2_' -printf '%s\n' \
  | awk '{ s += $1 } END { print s }')
step1=$(served_bytes "$step1_first" $(( step2_first - 1 )))
step2=$(served_bytes "$step2_first")
printf '\n   %-50s %12s\n' "files in 3.2.0" "$files"
printf '   %-50s %12s\n' "bytes of 3.2.0 installed" "$product"
printf '   %-50s %12s\n' "bytes of a full download (all containers)" "$containers"
printf '   %-50s %12s\n' "bytes downloaded in step one (updater, libraries)" "$step1"
printf '   %-50s %12s\n' "bytes downloaded in step two (client)" "$step2"
printf '   %-50s %12s\n' "patches downloaded" "$(grep -c '_patch_ HTTP' "$out/nginx/access.log")"
printf '   %-50s %12s\n' "whole files downloaded" \
  "$(grep '\._lzma2_ HTTP' "$out/nginx/access.log" | grep -vc '\.ini\._lzma2_ HTTP')"
echo
echo "Everything of this run is in $out; nothing is left running."
