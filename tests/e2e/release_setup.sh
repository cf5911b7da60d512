#!/usr/bin/env bash
# Publishes version 2 of the sample product for the update tests: the release tree, with
# patches from version 1 and whole files for everything else, the same with install commands,
# and the version answer.
# Skips (77) while the build has no release tool or no updater.
source "$(dirname "$0")/testlib.sh"

release_tool=$E2E_BUILD/bin/ov3-release
updater=$E2E_BUILD/update.app/Contents/MacOS/update
dir=$E2E_WORK/release
rm -rf "$dir"
for need in "$release_tool" "$updater"; do
  [ -x "$need" ] || { echo "skipped: $need is not built"; exit 77; }
done
mkdir -p "$dir"
contents() { echo "$E2E_SAMPLE/v$1/Orvane 3 Client.app/Contents"; }

# Version 0 gets no patches; what only it had is deleted by the release description.
"$release_tool" build --key "$root/keys/demo/private.pem" --version 3200 --display 3.2.0 \
  --new "$(contents 2)" --old 3100="$(contents 1)" --release "$root/tests/e2e/release.ini" \
  --out "$dir/server" >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; fail "release build"; }
# The same release with install commands, in a tree of its own.
"$release_tool" build --key "$root/keys/demo/private.pem" --version 3200 --display 3.2.0 \
  --new "$(contents 2)" --old 3100="$(contents 1)" \
  --release "$root/tests/e2e/release-commands.ini" --out "$dir/server-commands" \
  >"$dir/build-commands.log" 2>&1 || { cat "$dir/build-commands.log" >&2; fail "release build"; }
"$release_tool" versions --out "$dir/versions.bin" alpha=3200:3.2.0 beta=3100:3.1.0 \
  stable=3100:3.1.0 || fail "version answer"
"$release_tool" check --key "$root/keys/demo/public.der" "$dir/server/3200" >"$dir/check.log" 2>&1 \
  || { cat "$dir/check.log" >&2; fail "release check"; }
finish
