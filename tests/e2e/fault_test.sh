#!/usr/bin/env bash
# Two-step updates of the sample product through the fault-injecting proxy (faultproxy) in front
# of nginx: each cell spoils one kind of answer and checks that the run ends with a correct
# version 2 or with version 1 untouched, that every updater exits with 0 or 3, that the log says
# why, and that a later run against the healthy server finishes with version 2. One group of
# cells per run, so that groups run in parallel:
#   fault_test.sh versions|manifest|signature|container|patch
source "$(dirname "$0")/testlib.sh"
source "$(dirname "$0")/updaterun.sh"

group=${1:?group}
release=$E2E_WORK/release
proxy_tool=$E2E_BUILD/bin/faultproxy
[ -s "$release/versions.bin" ] || { echo "skipped: no release was built"; exit 77; }
[ -x "$proxy_tool" ] || { echo "skipped: $proxy_tool is not built"; exit 77; }

dir=$(test_dir "fault-$group")
v1=$E2E_SAMPLE/v1/$BUNDLE/Contents
v2=$E2E_SAMPLE/v2/$BUNDLE/Contents
settings_file='^SharedSupport/update\.ini$'
# Stalled transfers give up after two quiet seconds instead of sixteen.
stall_seconds=2

server=$root/scripts/updateserver.sh
upstream=$("$server" start --versions "$release/versions.bin" --owner $$ "$dir/server" \
  "$release/server") || { echo "FAIL: nginx did not start" >&2; exit 1; }
"$proxy_tool" --upstream "$upstream" --control "$dir/faults" --port-file "$dir/proxy.port" \
  --log "$dir/proxy.log" --owner $$ 2>>"$dir/proxy.err" &
proxy_pid=$!
runs=()
cleanup() {
  local run
  for run in "${runs[@]}"; do end_run "$run"; done
  kill "$proxy_pid" 2>/dev/null
  "$server" stop "$dir/server"
}
trap cleanup EXIT
for i in $(seq 1 100); do [ -s "$dir/proxy.port" ] && break; sleep 0.1; done
[ -s "$dir/proxy.port" ] || { echo "FAIL: faultproxy did not start" >&2; exit 1; }
url=http://127.0.0.1:$(cat "$dir/proxy.port")

logs_of() { cat "$1"/tmp/orvane_update_log/* 2>/dev/null; } # RUN
exit_codes() { logs_of "$1" | sed -n 's/.*Orvane updater exits with \([0-9-]*\).*/\1/p'; }

# Runs step one, and step two when step one started it, with the logs of this attempt alone in
# tmp/orvane_update_log; waits until every updater has logged its exit and none is left.
attempt() { # RUN LABEL
  local run=$1 expected=1 i
  [ -d "$run/tmp/orvane_update_log" ] && mv "$run/tmp/orvane_update_log" "$run/logs-before-$2"
  run_step_one "$run" OV3_VERSION_URL="$url" OV3_STALL_SECONDS=$stall_seconds
  grep -qs onStartNewUpdater "$run"/tmp/orvane_update_log/* && expected=2
  for i in $(seq 1 1800); do
    [ "$(exit_codes "$run" | wc -l)" -ge "$expected" ] && break
    sleep 0.1
  done
  wait_run_idle "$run" 30 || fail "$2: an updater still runs after all logged their exit"
  local codes
  codes=$(exit_codes "$run" | tr '\n' ' ')
  [ "$(exit_codes "$run" | wc -l)" -eq "$expected" ] \
    || fail "$2: $expected updater(s) should have logged their exit, got: $codes"
  [ -z "$(exit_codes "$run" | grep -vx '[03]')" ] || fail "$2: exit codes other than 0 or 3: $codes"
}

differs_from() { # CONTENTS RUN
  [ -n "$(diff <(tree_listing "$1") <(tree_listing "$(installed_contents "$2")" "$settings_file"))" ]
}

expect_installed() { # LABEL v1|v2|either RUN
  local label=$1 want=$2 run=$3
  case $want in
    v1) ! differs_from "$v1" "$run" || fail "$label: version 1 was changed" ;;
    v2) ! differs_from "$v2" "$run" || fail "$label: the installation is not version 2"
        expect_eq "$label: last client start" "version=3200" \
          "$(tail -n1 "$run/record" 2>/dev/null | cut -d' ' -f1)" ;;
    either) differs_from "$v1" "$run" && differs_from "$v2" "$run" \
        && fail "$label: the installation is neither version 1 nor version 2" ;;
  esac
  return 0
}

# One cell: install version 1, spoil answers by RULE, run; expect OUTCOME (v1: failed and
# untouched, v2: updated in the same run, either) and the log to match WHY (extended regular
# expression). A run that did not end at version 2 is repeated against the healthy server.
cell() { # NAME RULE OUTCOME WHY
  local name=$1 rule=$2 outcome=$3 why=$4 run=$dir/$1
  runs+=("$run")
  echo "cell $name: $rule, expecting $outcome"
  install_version "$E2E_SAMPLE" 1 "$run"
  write_update_ini "$run/config/update.ini" "[Channel]" "alpha=$url/updater-images/client/"
  echo "$rule" >"$dir/faults"
  : >"$dir/proxy.log"
  attempt "$run" faulty
  grep -q "spoiled by $rule\$" "$dir/proxy.log" || fail "$name: the proxy never applied $rule"
  grep -Eqs "$why" "$run"/tmp/orvane_update_log/* || fail "$name: the log does not say '$why'"
  expect_installed "$name" "$outcome" "$run"
  : >"$dir/faults"
  if differs_from "$v2" "$run"; then
    attempt "$run" healthy
    expect_installed "$name, healthy again" v2 "$run"
  fi
  [ "$failures" -eq 0 ] || { show_run_logs "$run" >&2; tail -n 20 "$dir/proxy.log" >&2; }
}

case $group in
  versions)
    # Without an answer there is no session: step one ends normally and changes nothing.
    no_answer='Failed to query latest client'
    cell v404 'versions=404' v1 "$no_answer"
    cell v500 'versions=500' v1 "$no_answer"
    cell vstall 'versions=stall:0' v1 "$no_answer"
    cell vdrip 'versions=drip:20' v2 'Received version from remote server'
    cell vreset 'versions=reset:4' v1 "$no_answer"
    cell vlong 'versions=length:10' v1 "$no_answer"
    cell vcorrupt 'versions=corrupt:0' v1 "$no_answer"
    ;;
  manifest)
    # Both steps' manifests unless @ov3_client names step two's; a spoiled manifest fails its
    # step before anything is installed.
    cell m404 'manifest=404' v1 'ini\._lzma2_ returned 404'
    cell m500 'manifest@ov3_client=500' v1 'ov3_client_macosx\.ini\._lzma2_ returned 500'
    cell mstall 'manifest=stall:64' v1 'file [^ ]*\.ini\._lzma2_ timed out'
    cell mstall1 'manifest=stall:64/1' v2 'file [^ ]*\.ini\._lzma2_ timed out'
    cell mdrip 'manifest=drip:400' v2 'Downloading [^ ]*\.ini\._lzma2_ finished'
    cell mreset 'manifest@ov3_client=reset:64' v1 'Connection closed|ended after [0-9]* of'
    cell mreset1 'manifest=reset:64/1' v2 'Connection closed|ended after [0-9]* of'
    cell mlong 'manifest=length:64' v1 'Connection closed|ended after [0-9]* of'
    cell mshort 'manifest@ov3_client=length:-64' v1 "Could not unpack '[^']*\.ini\._lzma2_'"
    cell mcorrupt 'manifest=corrupt' v1 "Could not unpack '[^']*\.ini\._lzma2_'"
    ;;
  signature)
    gave_up='Unable to download [^ ]*\.ini\.sig'
    unverified='Could not verify the product ini file'
    cell s404 'signature=404' v1 "$gave_up"
    cell s500 'signature@ov3_client=500' v1 "$gave_up"
    cell sstall 'signature@ov3_client=stall:16' v1 "$gave_up"
    cell sdrip 'signature=drip:60' v2 'Downloading [^ ]*\.ini\.sig finished'
    cell sreset1 'signature=reset:16/1' v2 'Connection closed|ended after [0-9]* of'
    cell sshort 'signature=length:-8' v1 "$unverified"
    cell scorrupt 'signature@ov3_client=corrupt' v1 "$unverified"
    ;;
  container)
    # The whole files step two fetches; a damaged one is fetched again before the run gives up.
    gave_up='Unable to download [^ ]*\._lzma2_'
    cell c404 'container=404' v1 "$gave_up"
    cell c500once 'container=500/1' v2 '\._lzma2_ returned 500'
    cell cstall 'container=stall:1000' v1 "$gave_up"
    cell cdrip 'container=drip:4000' v2 'Downloading [^ ]*\._lzma2_ finished'
    cell creset 'container=reset:1000' v1 'Connection closed|ended after [0-9]* of'
    cell clong 'container=length:50' v1 'Connection closed|ended after [0-9]* of'
    cell cshort 'container=length:-50' v1 'has [0-9]* bytes instead of'
    cell ccorrupt 'container=corrupt' v1 'Signature check failed for .*\._lzma2_'
    cell ccorrupt1 'container=corrupt/1' v2 'Downloading [^ ]* again'
    ;;
  patch)
    # A patch that cannot be had intact is replaced by its whole file in the same run.
    fell_back='Patch for [^ ]* failed, downloading the whole file'
    cell p404 'patch=404' v2 "$fell_back"
    cell pstall 'patch=stall:100' v2 "$fell_back"
    cell pshort 'patch=length:-50' v2 "$fell_back"
    cell pcorrupt 'patch=corrupt' v2 "$fell_back"
    cell pcorrupt1 'patch=corrupt/1' v2 'Downloading [^ ]*_patch_ again'
    ;;
  *) echo "fault_test.sh: unknown group $group" >&2; exit 2 ;;
esac
finish
