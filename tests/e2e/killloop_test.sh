#!/usr/bin/env bash
# Step two of real updates killed with SIGKILL: ten runs of scripts/killtest.sh on a larger
# sample product, each killed up to twice and continued until it completes; then one killed
# during its file replacement and followed by a fresh step one, which must put the
# installation in order.
source "$(dirname "$0")/testlib.sh"
source "$(dirname "$0")/updaterun.sh"

for need in "$E2E_BUILD/bin/ov3-release" "$E2E_BUILD/update.app/Contents/MacOS/update"; do
  [ -x "$need" ] || { echo "skipped: $need is not built"; exit 77; }
done
# Kept between runs: killtest.sh rebuilds its product and release only when the updater changed.
work=$E2E_WORK/killloop
"$root/scripts/killtest.sh" --build "$E2E_BUILD" --work "$work" --sample "$E2E_SAMPLE" \
  --scale 120:8 --max-kills 2 10 || fail "the kill loop"

run=$(test_dir killloop-fresh)
server=$root/scripts/updateserver.sh
url=$("$server" start --versions "$work/release/versions.bin" --owner $$ "$run/server" \
  "$work/release/server") || { echo "FAIL: nginx did not start" >&2; exit 1; }
trap 'end_run "$run"; "$server" stop "$run/server"' EXIT
install_version "$work/sample" 1 "$run"
write_update_ini "$run/config/update.ini" "[Channel]" "alpha=$url/updater-images/client/"
contents=$(installed_contents "$run")
backups() { find "$contents" -name '*ov3::old' | wc -l; }

run_step_one "$run" OV3_VERSION_URL="$url" -- client_macosx 3200
expect_eq "step one's exit code" 0 "$?"
killed=""
for i in $(seq 1 3000); do
  if [ "$(backups)" -gt 0 ]; then
    killed=$(pids_below "$run/tmp" MacOS/update)
    [ -z "$killed" ] || kill -KILL $killed
    break
  fi
  sleep 0.01
done
wait_run_idle "$run" 10 || fail "an updater still runs after step two was killed"
[ -n "$killed" ] || fail "step two was not caught during its file replacement"
[ "$(backups)" -gt 0 ] || fail "the killed replacement left no backup to settle"
journals=$(ls "$run"/tmp/orvane_temp_*/'ov3::replace\journal' 2>/dev/null | wc -l)
expect_eq "journals of the killed session" 1 "$journals"

# The client starts the installed updater, which knows nothing of the killed session.
run_step_one "$run" OV3_VERSION_URL="$url" -- client_macosx 3200
expect_eq "fresh step one's exit code" 0 "$?"
wait_for_client "$run" 1 120 || fail "the client was not started by the fresh session"
wait_run_idle "$run" 60 || fail "an updater still runs a minute after the client started"
diffs=$(diff <(tree_listing "$work/sample/v2/$BUNDLE/Contents") \
  <(tree_listing "$contents" '^SharedSupport/update\.ini$'))
[ -z "$diffs" ] || fail "installation differs from version 2 (< fresh, > updated):
$(echo "$diffs" | head -n 20)"
expect_eq "journals left" 0 "$(ls "$run"/tmp/orvane_temp_*/'ov3::replace\journal' 2>/dev/null | wc -l)"
grep -q 'Undoing the file updates of the interrupted update' "$run"/tmp/orvane_update_log/* \
  || fail "the fresh session did not say that it settled the killed one"
[ "$failures" -eq 0 ] || show_run_logs "$run" >&2
finish
