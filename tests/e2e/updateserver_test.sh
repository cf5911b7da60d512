#!/usr/bin/env bash
# The local update server: serves a release tree and the version answer, proxies plain HTTP,
# and ends with stop, or by itself when the process that started it is gone.
source "$(dirname "$0")/testlib.sh"

dir=$(test_dir updateserver)
server=$root/scripts/updateserver.sh
mkdir -p "$dir/tree/3200/common_client"
printf 'packed manifest' >"$dir/tree/3200/ov3_client_macosx.ini._lzma2_"
printf 'a file in a directory with a blank' >"$dir/tree/3200/common_client/a b.txt"
printf '\x08\x01\x12\x0f' >"$dir/versions.bin"

url=$("$server" start --versions "$dir/versions.bin" --owner $$ "$dir/state" "$dir/tree") \
  || { cat "$dir/state/error.log" >&2; echo "FAIL: start" >&2; exit 1; }
trap '"$server" stop "$dir/state"' EXIT
pid=$(cat "$dir/state/nginx.pid")
proxy=http://127.0.0.1:$(cat "$dir/state/proxy_port")
expect_eq "url file" "$url" "$(cat "$dir/state/url")"

# Path, status, and expected body (for 200) of each request.
while read -r path status file; do
  body=$dir/body
  code=$(curl -s -o "$body" -w '%{http_code}' "$url$path")
  expect_eq "GET $path" "$status" "$code"
  if [ "$status" = 200 ]; then cmp -s "$body" "$dir/$file" || fail "GET $path: wrong body"; fi
done <<'TABLE'
/updater-images/client/3200/ov3_client_macosx.ini._lzma2_ 200 tree/3200/ov3_client_macosx.ini._lzma2_
/updater-images/client/3200/common_client/a%20b.txt 200 tree/3200/common_client/a b.txt
/ov3-client-2 200 versions.bin
/updater-images/client/3200/missing 404 -
/3200/ov3_client_macosx.ini._lzma2_ 404 -
TABLE

# Through the proxy: the same bytes, and the proxy's log names the request.
code=$(curl -s -o "$dir/body" -w '%{http_code}' -x "$proxy" "$url/ov3-client-2")
expect_eq "GET through the proxy" 200 "$code"
cmp -s "$dir/body" "$dir/versions.bin" || fail "proxy: wrong body"
grep -q "GET $url/ov3-client-2 " "$dir/state/proxy.log" || fail "proxy log lacks the request"

"$server" stop "$dir/state"
kill -0 "$pid" 2>/dev/null && fail "nginx $pid still runs after stop"
curl -s -o /dev/null "$url/ov3-client-2" && fail "the port still answers after stop"

# Without stop: the server ends soon after its owner.
sleep 60 &
owner=$!
"$server" start --owner "$owner" "$dir/state2" "$dir/tree" >/dev/null || fail "second start"
pid=$(cat "$dir/state2/nginx.pid")
expect_eq "version path without an answer file" 404 \
  "$(curl -s -o /dev/null -w '%{http_code}' "$(cat "$dir/state2/url")/ov3-client-2")"
kill "$owner"
for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { fail "nginx $pid outlived its owner"; kill "$pid"; }
finish
