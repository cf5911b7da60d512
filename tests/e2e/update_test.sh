#!/usr/bin/env bash
# Two-step updates of an installed sample product through the built updater, unattended,
# against nginx serving the release of version 2. One case per run:
#   update_test.sh from_v1|from_v0|again|interrupted|settings|commands|patch_damaged
source "$(dirname "$0")/testlib.sh"
source "$(dirname "$0")/updaterun.sh"

case=${1:?case}
release=$E2E_WORK/release
[ -s "$release/versions.bin" ] || { echo "skipped: no release was built"; exit 77; }

server=$root/scripts/updateserver.sh
tree=$release/server
[ "$case" != commands ] || tree=$release/server-commands
run=$(test_dir "update-$case")
if [ "$case" = patch_damaged ]; then
  # The same release, with two patches damaged on the server (their sizes kept): one of a
  # library that both steps need, one of the client program that only step two needs.
  cp -a "$tree" "$run/tree" && tree=$run/tree
  for name in libOrvaneCore.dylib ov3client_mac; do
    patch=$(find "$tree" -name "$name.*_patch_" | head -n1)
    [ -s "$patch" ] || { echo "FAIL: the release has no patch for $name" >&2; exit 1; }
    printf 'damaged' | dd of="$patch" bs=1 seek=$(( $(stat -c %s "$patch") / 2 )) conv=notrunc status=none
  done
fi
url=$("$server" start --versions "$release/versions.bin" --owner $$ "$run/server" "$tree") \
  || { echo "FAIL: nginx did not start" >&2; exit 1; }
trap 'end_run "$run"; "$server" stop "$run/server"' EXIT
base=$url/updater-images/client/
proxy=http://127.0.0.1:$(cat "$run/server/proxy_port")
v2=$E2E_SAMPLE/v2/$BUNDLE/Contents
# The updater's own settings file is the user's, not part of the product.
settings_file='^SharedSupport/update\.ini$'

# Runs step one, then waits for step two to restart the client (start number STARTS) and to end.
update() { # STARTS [NAME=VALUE]...
  local starts=$1
  shift
  run_step_one "$run" OV3_VERSION_URL="$url" "$@"
  local code=$?
  expect_eq "step one's exit code" 0 "$code"
  [ "$code" -eq 0 ] || return
  wait_for_client "$run" "$starts" 120 || fail "the client was not started by step two"
  wait_run_idle "$run" 60 || fail "an updater still runs a minute after the client started"
}

# The installation equals a fresh one of version 2, the client last started as version 2, and
# no session directory is left but those named (by an earlier, killed run).
expect_version_2() { # [LEFTOVER...]
  local diffs
  diffs=$(diff <(tree_listing "$v2") <(tree_listing "$(installed_contents "$run")" "$settings_file"))
  [ -z "$diffs" ] || fail "installation differs from version 2 (< fresh, > updated):
$diffs"
  expect_eq "last client start" "version=3200 display=3.2.0 core=2 render=2 net=2" \
    "$(tail -n1 "$run/record" 2>/dev/null | sed 's/ checksum=.*//')"
  local left
  left=$(cd "$run/tmp" && ls -d orvane_temp_* 2>/dev/null)
  expect_eq "session directories left in TMPDIR" "$*" "$(echo $left)"
}

requests() { grep -c "$1" "$run/server/access.log"; } # PATTERN

channel_ini() { write_update_ini "$run/config/update.ini" "[Channel]" "alpha=$base"; }

case $case in
  from_v1)
    install_version "$E2E_SAMPLE" 1 "$run" && channel_ini
    update 1
    expect_version_2
    [ "$(requests '_patch_ HTTP')" -ge 3 ] || fail "fewer than three patches were fetched"
    expect_eq "whole libraries fetched" 0 "$(requests 'libOrvaneCore.dylib._lzma2_ HTTP')"
    ;;
  from_v0)
    install_version "$E2E_SAMPLE" 0 "$run" && channel_ini
    update 1
    expect_version_2
    # Only what version 0 shares with version 1 (the icon) can be patched.
    expect_eq "library patches fetched" 0 "$(requests 'dylib\.[0-9a-f]*\._patch_ HTTP')"
    expect_eq "whole libraries fetched" 3 "$(requests 'dylib\._lzma2_ HTTP')"
    ;;
  again)
    install_version "$E2E_SAMPLE" 1 "$run" && channel_ini
    update 1
    update 2
    expect_version_2
    ;;
  interrupted)
    # The staged updater of step two is killed as soon as it appears, before it has changed
    # anything.
    install_version "$E2E_SAMPLE" 1 "$run" && channel_ini
    run_step_one "$run" OV3_VERSION_URL="$url" &
    step_one=$!
    for i in $(seq 1 600); do
      pids=$(pids_below "$run/tmp" MacOS/update)
      [ -n "$pids" ] && { kill -KILL $pids; break; }
      sleep 0.05
    done
    wait "$step_one"
    expect_eq "step one's exit code" 0 "$?"
    [ -n "$pids" ] || fail "step two never started"
    wait_run_idle "$run" 10 || fail "an updater still runs after step two was killed"
    [ ! -e "$run/record" ] || fail "the client started although step two was killed"
    diffs=$(diff <(tree_listing "$E2E_SAMPLE/v1/$BUNDLE/Contents") \
      <(tree_listing "$(installed_contents "$run")" "$settings_file"))
    [ -z "$diffs" ] || fail "the interrupted update changed the installation: $diffs"
    # Step one has removed its session record, so the new start cannot know the directory
    # the killed step two worked in; that one stays behind.
    killed=$(cd "$run/tmp" && ls -d orvane_temp_*)
    update 1
    expect_version_2 $killed
    ;;
  settings)
    # Channel and proxy next to the installed updater: step one deletes that file's session
    # record, and step two must still use the same channel, base URL and proxy.
    install_version "$E2E_SAMPLE" 1 "$run"
    ini=$(installed_contents "$run")/SharedSupport/update.ini
    write_update_ini "$ini" "[Channel]" "alpha=$base" "alphaRevno=3200" "[update]" "proxy=$proxy"
    update 1
    expect_version_2
    grep -q 'ov3_client_macosx.ini._lzma2_ HTTP' "$run/server/proxy.log" \
      || fail "step two did not fetch its manifest through the proxy"
    grep -q 'update_macosx.ini._lzma2_ HTTP' "$run/server/proxy.log" \
      || fail "step one did not fetch its manifest through the proxy"
    grep -q "^proxy=$proxy\$" "$ini" || fail "the proxy setting did not survive the update"
    grep -q "^alpha=$base\$" "$ini" || fail "the channel setting did not survive the update"
    grep -q '^\[current\]' "$ini" && fail "a session record was left in the installed update.ini"
    ;;
  commands)
    # Pre-install exits 0, post-install 1010: unattended, the restart question counts as No,
    # which leaves its marker for the client and ends the session without starting the client.
    install_version "$E2E_SAMPLE" 1 "$run" && channel_ini
    run_step_one "$run" OV3_VERSION_URL="$url"
    expect_eq "step one's exit code" 0 "$?"
    for i in $(seq 1 1200); do [ -e "$run/tmp/ov3_force_update_check" ] && break; sleep 0.1; done
    wait_run_idle "$run" 60 || fail "an updater still runs after the restart question"
    # Each command gets the installation directory (as the updater holds it, not cleaned) and
    # its exit code, each with the prefix "--".
    ran=$(while read -r line; do
      dir=${line% *} && dir=${dir#* }
      echo "${line%% *} $(realpath -m "${dir#--}")/ ${line##* }"
    done <"$run/record.commands")
    expect_eq "commands run" "install-helper $(installed_contents "$run")/ --0
install-helper $(installed_contents "$run")/ --1010" "$ran"
    [ -e "$run/tmp/ov3_force_update_check" ] || fail "no restart marker (ov3_force_update_check)"
    [ ! -e "$run/tmp/ov3_force_update" ] || fail "a restart was taken as accepted"
    [ ! -e "$run/record" ] || fail "the client was started although a restart is pending"
    ;;
  patch_damaged)
    # Each damaged patch arrives damaged again when fetched once more, so its whole file is
    # fetched in its place; step two takes over step one's choice for the library.
    install_version "$E2E_SAMPLE" 1 "$run" && channel_ini
    update 1
    expect_version_2
    for name in libOrvaneCore.dylib ov3client_mac; do
      expect_eq "$name patch fetches" 2 "$(requests "/$name\.[0-9a-f]*\._patch_ HTTP")"
      expect_eq "whole $name fetches" 1 "$(requests "/$name\._lzma2_ HTTP")"
      grep -qs "Patch for [^ ]*$name\._lzma2_ failed, downloading the whole file" \
        "$run"/tmp/orvane_update_log/* || fail "the log does not say that the patch for $name gave way"
    done
    ;;
  *) echo "update_test.sh: unknown case $case" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || show_run_logs "$run" >&2
finish
