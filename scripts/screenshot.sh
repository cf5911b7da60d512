#!/usr/bin/env bash
# Takes docs/update-window.png: the updater's window under Xvfb while step one downloads the
# product manifest from a deliberately slow local server, with the details open.
#   scripts/screenshot.sh [OUTPUT.png]     (after a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/update-window.png}
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
program=build/update.app/Contents/MacOS/update
[ -x "$program" ] || { echo "screenshot.sh: build the project first ($program is missing)" >&2; exit 1; }
for tool in Xvfb xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A server that trickles 8 MB to every request, so that the download is under way for a while.
cat > "$work/slow.py" <<'PY'
import http.server, sys, time
class Slow(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(8 << 20))
        self.end_headers()
        try:
            for _ in range(8 << 4):
                self.wfile.write(b"\0" * (64 << 10)); self.wfile.flush(); time.sleep(0.25)
        except OSError:
            pass
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/slow.py" > "$work/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# The updater as installed in a client bundle, on the alpha channel of the local server.
app="$work/Orvane 3 Client.app/Contents/SharedSupport"
mkdir -p "$app/update.app/Contents/MacOS" "$work/tmp" "$work/config"
cp "$program" build/update.app/Contents/MacOS/open "$app/update.app/Contents/MacOS/"
cp -r build/translations "$app/"
printf '[Channel]\nalpha=http://127.0.0.1:%s/files\n' "$port" > "$app/update.ini"

display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp &
pids+=($!)
sleep 1
DISPLAY=$display TMPDIR="$work/tmp" OV3_CONFIG_DIR="$work/config" QT_QPA_PLATFORM=xcb \
  LANG=${SCREENSHOT_LANG:-en_US.UTF-8} \
  "$app/update.app/Contents/MacOS/update" --nouser client_macosx 1234 3.1.4 &
pids+=($!)

# Two seconds to the start of the session, then a few of downloading.
window=""
for _ in $(seq 100); do
  window=$(DISPLAY=$display xdotool search --name 'Orvane 3 Client' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "screenshot.sh: the window did not appear" >&2; exit 1; }
sleep 5
# The Details button has the focus: the text area is hidden, so it is first in the tab order.
DISPLAY=$display xdotool windowfocus --sync "$window" key space
sleep 1.5
DISPLAY=$display import -window "$window" "$out"
echo "wrote $out"
