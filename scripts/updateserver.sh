#!/usr/bin/env bash
# A local update server: Debian's nginx on free ports of 127.0.0.1, everything in one directory.
#   scripts/updateserver.sh start [--versions FILE] [--owner PID] STATEDIR SERVERDIR
#   scripts/updateserver.sh stop STATEDIR
# start serves SERVERDIR (the tree `ov3-release build` writes) below /updater-images/client/ and
# FILE (the answer of `ov3-release versions`) at the version service path /ov3-client-2, and
# runs a plain HTTP forward proxy on a second port. It prints the server's URL and writes
# STATEDIR/url, STATEDIR/port and STATEDIR/proxy_port; logs go to STATEDIR/access.log,
# STATEDIR/proxy.log and STATEDIR/error.log. nginx is stopped by stop, and in any case as soon
# as the owner process (default: the caller) has ended. Works as root and as any other user.
set -euo pipefail

SERVICE_PATH=/ov3-client-2
FILES_PATH=/updater-images/client/

die() { echo "updateserver.sh: $*" >&2; exit 1; }
usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; }

# nginx refuses to start as root without a user for its workers; as anyone else the directive
# is ignored with a warning, so it is written only for root.
user_directive() {
  if [ "$(id -u)" -eq 0 ]; then echo "user root root;"; fi
}

write_config() { # STATEDIR SERVERDIR VERSIONS PORT PROXYPORT
  local state=$1 versions_location
  if [ -n "$3" ]; then
    versions_location="location = $SERVICE_PATH { alias \"$3\"; }"
  else
    versions_location="location = $SERVICE_PATH { return 404; }"
  fi
  cat >"$state/nginx.conf" <<EOF
$(user_directive)
worker_processes 1;
daemon off;
pid "$state/nginx.pid";
error_log "$state/error.log" info;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  client_body_temp_path "$state/tmp/body";
  proxy_temp_path "$state/tmp/proxy";
  fastcgi_temp_path "$state/tmp/fastcgi";
  uwsgi_temp_path "$state/tmp/uwsgi";
  scgi_temp_path "$state/tmp/scgi";
  sendfile on;
  server {
    listen 127.0.0.1:$4;
    access_log "$state/access.log";
    $versions_location
    location $FILES_PATH { alias "$2/"; }
    location / { return 404; }
  }
  # A forward proxy for plain HTTP, to show that a client's proxy setting is used.
  server {
    listen 127.0.0.1:$5;
    access_log "$state/proxy.log";
    location / {
      proxy_pass http://\$http_host;
      proxy_buffering off;
    }
  }
}
EOF
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

random_port() {
  local port
  while :; do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if port_free "$port"; then echo "$port"; return; fi
  done
}

# Waits until nginx answers on PORT; fails when the process ended first (a port taken between
# our check and its bind) or after ten seconds.
wait_ready() { # PID PORT
  local i
  for i in $(seq 1 100); do
    kill -0 "$1" 2>/dev/null || return 1
    if ! port_free "$2"; then return 0; fi
    sleep 0.1
  done
  return 1
}

stop_pid() { # PID: TERM, then KILL if nginx has not ended within five seconds
  local i
  kill -TERM "$1" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
}

# Stops nginx when the owner ends, so that no server outlives the script that needed it.
start_watcher() { # STATEDIR NGINXPID OWNERPID
  (
    trap '' HUP
    while kill -0 "$3" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
    stop_pid "$2"
  ) </dev/null >/dev/null 2>&1 &
  echo $! >"$1/watcher.pid"
}

start() {
  local versions="" owner=$PPID
  while [ $# -gt 0 ]; do
    case "$1" in
      --versions) versions=$(realpath "$2"); [ -f "$versions" ] || die "no such file: $2"; shift 2 ;;
      --owner) owner=$2; shift 2 ;;
      -*) die "unknown option $1" ;;
      *) break ;;
    esac
  done
  [ $# -eq 2 ] || { usage >&2; exit 2; }
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || die "nginx is not installed"
  [ -d "$2" ] || die "no such directory: $2"
  mkdir -p "$1/tmp"
  local state serverdir attempt port proxy_port pid
  state=$(realpath "$1") serverdir=$(realpath "$2")
  [ ! -s "$state/nginx.pid" ] || ! kill -0 "$(cat "$state/nginx.pid")" 2>/dev/null \
    || die "a server already runs from $state"
  for attempt in 1 2 3 4 5; do
    port=$(random_port) proxy_port=$(random_port)
    [ "$port" != "$proxy_port" ] || continue
    write_config "$state" "$serverdir" "$versions" "$port" "$proxy_port"
    PATH=$PATH:/usr/sbin nginx -e "$state/error.log" -p "$state" -c "$state/nginx.conf" \
      </dev/null >>"$state/error.log" 2>&1 &
    pid=$!
    if wait_ready "$pid" "$port" && wait_ready "$pid" "$proxy_port"; then
      echo "$pid" >"$state/nginx.pid"
      echo "$port" >"$state/port"
      echo "$proxy_port" >"$state/proxy_port"
      echo "http://127.0.0.1:$port" >"$state/url"
      start_watcher "$state" "$pid" "$owner"
      echo "http://127.0.0.1:$port"
      return 0
    fi
    stop_pid "$pid"
  done
  die "nginx did not start; see $state/error.log"
}

stop() {
  [ $# -eq 1 ] || { usage >&2; exit 2; }
  local pid
  [ -s "$1/nginx.pid" ] || return 0
  pid=$(cat "$1/nginx.pid")
  stop_pid "$pid"
  rm -f "$1/nginx.pid"
  if [ -s "$1/watcher.pid" ]; then
    kill -TERM "$(cat "$1/watcher.pid")" 2>/dev/null || true
    rm -f "$1/watcher.pid"
  fi
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) shift; stop "$@" ;;
  -h|--help) usage ;;
  *) usage >&2; exit 2 ;;
esac
