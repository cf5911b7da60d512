#!/usr/bin/env bash
# Kills the second update step with SIGKILL at random moments until the update completes, run
# after run, and checks every run's result and what a watcher saw meanwhile.
#   scripts/killtest.sh [--build DIR] [--work DIR] [--scale FILES:MIB] [--sample DIR] [--seed N]
#                       [--max-kills N] [--aim PERCENT] [RUNS]
# Builds (or reuses) the sample product made larger with --scale (default 300:30), a signed
# release of version 2 with patches from version 1, and serves it from nginx. The first run
# updates without interruption and measures step two; each of the RUNS (default 20) that follow
# installs version 1, runs step one, and kills step two at a random moment up to 1.1 times that
# time, then starts it again as the client would, from the staged updater in the same session
# (or, once that is gone, with a fresh step one), until it completes. Every run must end equal
# to version 2, byte for byte and mode for mode, with the client started; a watcher hashes the
# installation all the while and must never find a file that is neither the one of version 1
# nor of version 2, or one missing that both versions have. DIR of --build holds the built
# programs (default build/), DIR of --work all files (default BUILD/killtest); --sample takes
# versions 0 to 2 from an earlier output of scripts/sample-product.sh made with that build.
# --max-kills lets step two complete after N kills in a run (default: no limit). --aim makes
# PERCENT of the kills fall inside the file replacement as the uninterrupted run timed it (from
# its log), where a kill is hardest to survive and a uniform moment rarely lands (default 0).
# Prints the figures; exits 1 when a run failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }
build=$root/build work="" scale=300:30 sample_from="" seed=$RANDOM runs=20 max_kills=-1 aim=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --sample) sample_from=$(cd "$2" && pwd); shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --max-kills) max_kills=$2; shift 2 ;;
    --aim) aim=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "killtest.sh: unknown option $1" >&2; exit 2 ;;
    *) runs=$1; shift ;;
  esac
done
[[ $runs =~ ^[0-9]+$ ]] && [[ $aim =~ ^[0-9]+$ ]] && [ "$aim" -le 100 ] || { usage >&2; exit 2; }
[ -n "$work" ] || work=$build/killtest
mkdir -p "$work"
work=$(cd "$work" && pwd)
release_tool=$build/bin/ov3-release
updater=$build/update.app/Contents/MacOS/update
for need in "$release_tool" "$updater"; do
  [ -x "$need" ] || { echo "killtest.sh: $need is not built" >&2; exit 2; }
done
source "$root/tests/e2e/updaterun.sh"
RANDOM=$seed

# The product and its release are rebuilt only when the updater or the generator changed.
product_key() {
  cat "$updater" "$build/update.app/Contents/MacOS/open" "$root/scripts/sample-product.sh" \
    "$root/tests/sample/scale.c" "$root/tests/sample/library.awk" | sha256sum | cut -c1-16
  echo "$scale $sample_from"
}
prepare_release() {
  local key
  key=$(product_key)
  if [ "$(cat "$work/product.key" 2>/dev/null)" = "$key" ] && [ -d "$work/release/server/3200" ]; then
    return 0
  fi
  rm -f "$work/product.key"
  echo "killtest.sh: building the sample product at scale $scale and its release"
  "$root/scripts/sample-product.sh" --build "$build" --scale "$scale" \
    ${sample_from:+--from "$sample_from"} "$work/sample" >/dev/null
  rm -rf "$work/release" && mkdir -p "$work/release"
  "$release_tool" build --key "$root/keys/demo/private.pem" --version 3200 --display 3.2.0 \
    --new "$work/sample/v2/$BUNDLE/Contents" --old 3100="$work/sample/v1/$BUNDLE/Contents" \
    --out "$work/release/server" >"$work/release/build.log" 2>&1 \
    || { cat "$work/release/build.log" >&2; exit 1; }
  "$release_tool" versions --out "$work/release/versions.bin" alpha=3200:3.2.0 \
    stable=3100:3.1.0 >/dev/null
  echo "$key" >"$work/product.key"
}

# What the watcher accepts: "HASH  PATH" of every file of version 1 or 2, and the paths that
# both versions have (which must never be missing).
prepare_expectations() {
  local v1=$work/sample/v1/$BUNDLE/Contents v2=$work/sample/v2/$BUNDLE/Contents
  (cd "$v1" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$work/v1.paths"
  (cd "$v2" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$work/v2.paths"
  LC_ALL=C comm -12 "$work/v1.paths" "$work/v2.paths" >"$work/both.paths"
  LC_ALL=C sort -u "$work/v1.paths" "$work/v2.paths" >"$work/any.paths"
  { (cd "$v1" && tr '\n' '\0' <"$work/v1.paths" | xargs -0 sha256sum --)
    (cd "$v2" && tr '\n' '\0' <"$work/v2.paths" | xargs -0 sha256sum --); } >"$work/allowed.sums"
}

# Hashes the installation over and over until STOPFILE exists; writes one line per violation
# to OUT and the number of passes to OUT.passes.
watch_installation() { # CONTENTS STOPFILE OUT
  local passes=0
  mapfile -t paths <"$work/any.paths"
  cd "$1"
  : >"$3"
  while [ ! -e "$2" ]; do
    sha256sum -- "${paths[@]}" 2>&1 | awk -v pass="$passes" -v allowed="$work/allowed.sums" \
      -v both="$work/both.paths" '
      BEGIN {
        while ((getline line < allowed) > 0) ok[line] = 1
        while ((getline line < both) > 0) needed[line] = 1
      }
      /^sha256sum: / {
        path = substr($0, 12); sub(/: [^:]*$/, "", path)
        if (path in needed) print "pass " pass ": missing " path
        next
      }
      !($0 in ok) { print "pass " pass ": unexpected content " substr($0, 67) }' >>"$3"
    passes=$((passes + 1))
  done
  echo "$passes" >"$3.passes"
}

settings_file='^SharedSupport/update\.ini$'
run_dir=$work/run
server_state=$work/server
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
step_env() { # the environment of the run's updaters, as run_step_one gives it
  echo TMPDIR="$run_dir/tmp" OV3_CONFIG_DIR="$run_dir/config" OV3_UNATTENDED=1 \
    OV3_CLIENT_RECORD="$run_dir/record" OV3_VERSION_URL="$url"
}
now() { date +%s.%N; }

# Waits for step two to appear below the run's TMPDIR; sets pid, child=0, session and staged.
find_step_two() {
  local exe deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    pid=$(pids_below "$run_dir/tmp" MacOS/update | head -n1)
    if [ -n "$pid" ] && exe=$(readlink "/proc/$pid/exe"); then
      child=0 staged=$exe session=${exe%/SharedSupport/update.app/Contents/MacOS/update}
      return 0
    fi
    sleep 0.02
  done
  return 1
}

# Starts step one as the client does, with the product and the target version (without them an
# argument file that a killed step two left would make it step two), and waits for the step two
# it starts.
start_fresh() {
  run_step_one "$run_dir" OV3_VERSION_URL="$url" -- client_macosx 3200 \
    || { echo "step one failed" >&2; return 1; }
  find_step_two || { echo "step two did not start" >&2; return 1; }
}

# Starts the staged updater again, as step one starts it: no arguments, the argument file in
# TMPDIR; or a fresh step one when the killed session's updater is gone.
restart() {
  if [ -x "$staged" ] && [ -s "$session/SharedSupport/update.ini" ] \
    && [ -s "$run_dir/tmp/ov3clientupdateargs" ]; then
    env $(step_env) "$staged" >>"$run_dir/step2.log" 2>&1 </dev/null &
    pid=$! child=1
  else
    fresh_starts=$((fresh_starts + 1))
    start_fresh
  fi
}

# Waits until pid has ended, at most SECONDS (fractions allowed); 1 if it still runs.
wait_end() { # SECONDS
  if [ "$child" -eq 1 ]; then
    timeout "$1" tail -s 0.02 --pid="$pid" -f /dev/null || return 1
    wait "$pid" 2>/dev/null || true
  else
    timeout "$1" tail -s 0.02 --pid="$pid" -f /dev/null
  fi
}

kill_step_two() {
  kill -KILL "$pid" 2>/dev/null || true
  if [ "$child" -eq 1 ]; then wait "$pid" 2>/dev/null || true; fi
  while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  kills=$((kills + 1)) run_kills=$((run_kills + 1))
  if [ -e "$session/ov3::replace\\journal" ]; then
    kills_replacing=$((kills_replacing + 1)) run_replacing=$((run_replacing + 1))
  fi
}

install_run() {
  end_run "$run_dir"
  rm -rf "$run_dir"
  install_version "$work/sample" 1 "$run_dir"
  write_update_ini "$run_dir/config/update.ini" "[Channel]" "alpha=$url/updater-images/client/"
}

# Sets replace_from and replace_span (ms): when the file replacement of the last step two log
# began after STARTED (epoch seconds), and how long it took.
replacement_window() { # STARTED
  local log at
  log=$(ls -t "$run_dir"/tmp/orvane_update_log/* | head -n1)
  at() { date -d "$(grep -m1 "details: $1" "$log" | cut -f1 | sed 's/:\([0-9]*\)$/.\1/')" +%s.%N; }
  replace_from=$(awk -v a="$(at 'Starting file updates')" -v b="$1" 'BEGIN { printf "%d", (a - b) * 1000 }')
  replace_span=$(awk -v a="$(at 'Starting deleting files')" -v b="$(at 'Starting file updates')" \
    'BEGIN { printf "%d", (a - b) * 1000 }')
}

# One run: returns 0 when it ended with version 2 and the watcher saw nothing wrong. With a
# LIMIT of 0 step two is never killed, and its time is stored in step_two_time.
run_once() { # NAME LIMIT_MS
  local name=$1 limit=$2 attempts=0 started delay
  run_kills=0 run_replacing=0
  install_run
  rm -f "$work/watch.stop"
  watch_installation "$(installed_contents "$run_dir")" "$work/watch.stop" "$work/watch.$name" &
  local watcher=$!
  start_fresh || { touch "$work/watch.stop"; wait "$watcher"; return 1; }
  started=$(now)
  while :; do
    attempts=$((attempts + 1))
    if [ "$attempts" -gt 200 ]; then echo "gave up after 200 attempts" >&2; break; fi
    if [ "$limit" -eq 0 ] || [ "$run_kills" -eq "$max_kills" ]; then
      wait_end 600 || { kill_step_two; echo "step two did not end" >&2; break; }
      [ "$limit" -ne 0 ] || { step_two_time=$(awk -v a="$(now)" -v b="$started" 'BEGIN { print a - b }')
                              replacement_window "$started"; }
    else
      if [ "$((RANDOM % 100))" -lt "$aim" ]; then
        delay=$(( replace_from + (RANDOM * 32768 + RANDOM) % (replace_span + 1) ))
      else
        delay=$(( (RANDOM * 32768 + RANDOM) % (limit + 1) ))
      fi
      if ! wait_end "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"; then
        kill_step_two
        restart || break
        continue
      fi
    fi
    if wait_for_client "$run_dir" 1 20; then break; fi
    ended_without_client=$((ended_without_client + 1))
    echo "step two ended without starting the client; starting it again (its log:" \
      "$work/ended-$name-$attempts.log)" >&2
    cp "$(ls -t "$run_dir"/tmp/orvane_update_log/* | head -n1)" "$work/ended-$name-$attempts.log" || true
    restart || break
  done
  wait_run_idle "$run_dir" 30 || echo "programs of the run still run" >&2
  touch "$work/watch.stop"
  wait "$watcher"
  check_run "$name"
}

check_run() { # NAME
  local ok=0 diffs
  diffs=$(diff <(tree_listing "$work/sample/v2/$BUNDLE/Contents") \
    <(tree_listing "$(installed_contents "$run_dir")" "$settings_file")) \
    || { ok=1; echo "$1: installation differs from version 2 (< fresh, > updated):" >&2
         echo "$diffs" | head -n 20 >&2; }
  case "$(tail -n1 "$run_dir/record" 2>/dev/null)" in
    version=3200\ *) ;;
    *) ok=1; echo "$1: the client was not started as version 2" >&2 ;;
  esac
  if [ -s "$work/watch.$1" ]; then
    ok=1 violations=$((violations + $(wc -l <"$work/watch.$1")))
    echo "$1: the watcher saw:" >&2
    head -n 10 "$work/watch.$1" >&2
  fi
  passes=$((passes + $(cat "$work/watch.$1.passes")))
  if [ "$ok" -ne 0 ]; then
    show_run_logs "$run_dir" >"$work/failed-$1.log" 2>&1 || true
    cp -a "$run_dir" "$work/failed-$1" 2>/dev/null || true
  fi
  return "$ok"
}

cleanup() {
  touch "$work/watch.stop"
  end_run "$run_dir"
  [ -z "${url:-}" ] || "$root/scripts/updateserver.sh" stop "$server_state"
}
trap cleanup EXIT

prepare_release
prepare_expectations
rm -rf "$work"/failed-* "$work"/ended-* "$work"/watch.* "$server_state"
url=$("$root/scripts/updateserver.sh" start --versions "$work/release/versions.bin" --owner $$ \
  "$server_state" "$work/release/server")
echo "killtest.sh: seed $seed, $(wc -l <"$work/v1.paths") files in version 1," \
  "$(wc -l <"$work/v2.paths") in version 2; served from $url"

kills=0 kills_replacing=0 fresh_starts=0 ended_without_client=0 violations=0 passes=0 failed=0
step_two_time=0 replace_from=0 replace_span=0
run_once calibration 0 || failed=$((failed + 1))
limit=$(awk -v t="$step_two_time" 'BEGIN { printf "%d", t * 1100 }')
printf 'killtest.sh: uninterrupted step two took %.2f s; kills up to %d ms after each start\n' \
  "$step_two_time" "$limit"
[ "$aim" -eq 0 ] || echo "killtest.sh: $aim % of the kills between $replace_from and" \
  "$((replace_from + replace_span)) ms, where the uninterrupted run replaced files"
for r in $(seq 1 "$runs"); do
  before=$fresh_starts
  if run_once "run$r" "$limit"; then result=ok; else result=FAILED failed=$((failed + 1)); fi
  echo "run $r: $run_kills kills ($run_replacing during the replacement)," \
    "$((fresh_starts - before)) fresh step ones, $result"
done
echo "killtest.sh: $runs runs, $kills kills, $kills_replacing of them during the replacement," \
  "$fresh_starts fresh step ones, $ended_without_client step twos ended without starting the" \
  "client, $passes watcher passes, $violations watcher findings, $failed failed runs" \
  "(the uninterrupted one included)"
[ "$failed" -eq 0 ]
