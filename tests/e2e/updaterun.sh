# Runs real two-step updates of an installed sample product (sourced by the end-to-end tests
# and the demo). Every run lives in one directory: home/ (the installation), tmp/ (its TMPDIR),
# config/ (its OV3_CONFIG_DIR), record (the client's start record) and step1.log.

BUNDLE="Orvane 3 Client.app"

# Copies version LEVEL of the sample product into RUNDIR/home, modes kept, and prepares the
# run's own temporary and configuration directories.
install_version() { # SAMPLEDIR LEVEL RUNDIR
  mkdir -p "$3/home" "$3/tmp" "$3/config"
  cp -a "$1/v$2/$BUNDLE" "$3/home/"
  touch "$3/tmp/ov3_update_log" # the updaters write their logs to tmp/orvane_update_log/
}

# Prints what the run's programs said: step one's output and the updaters' log files.
show_run_logs() { # RUNDIR
  local log
  for log in "$1/step1.log" "$1"/tmp/orvane_update_log/*; do
    [ -f "$log" ] || continue
    echo "--- $log"
    tail -n 60 "$log"
  done
}

installed_contents() { echo "$1/home/$BUNDLE/Contents"; } # RUNDIR

# Writes an update.ini with the given lines: into OV3_CONFIG_DIR (where the channel is read
# first) or next to the installed updater (where the network settings are read).
write_update_ini() { # PATH LINE...
  local path=$1
  shift
  printf '%s\n' "$@" >"$path"
}

# The process ids of programs started from below DIR (the installed client and updaters, the
# staged updater and its launcher in the run's TMPDIR), or only of those named NAME. Only our
# own runs live there.
pids_below() { # DIR [NAME]
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$1/*${2:+/$2}*" 2>/dev/null \
    | sed -n 's|^/proc/\([0-9]*\)/exe$|\1|p'
}

# Waits until no program of the run is left, at most SECONDS; 1 if some still run.
wait_run_idle() { # RUNDIR SECONDS
  local i
  for i in $(seq 1 $(( $2 * 10 ))); do
    [ -z "$(pids_below "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}

# Ends what is still running of a run (a hung updater after a failed check), by process id.
end_run() { # RUNDIR
  local pid
  for pid in $(pids_below "$1"); do kill -KILL "$pid" 2>/dev/null || true; done
}

# Starts the installed updater as the client does (step one, unattended) with the run's own
# environment plus the given NAME=VALUE settings, and returns its exit code. Step two starts by
# itself afterwards; see wait_for_client.
run_step_one() { # RUNDIR [NAME=VALUE]... [-- ARG...]
  local run=$1 settings=() args=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
  [ $# -gt 0 ] && shift && args=("$@")
  env TMPDIR="$run/tmp" OV3_CONFIG_DIR="$run/config" OV3_UNATTENDED=1 \
    OV3_CLIENT_RECORD="$run/record" "${settings[@]}" \
    "$(installed_contents "$run")/SharedSupport/update.app/Contents/MacOS/update" "${args[@]}" \
    >>"$run/step1.log" 2>&1 </dev/null
}

# Waits until the client has recorded COUNT starts, at most SECONDS; 1 on time-out.
wait_for_client() { # RUNDIR COUNT SECONDS
  local i
  for i in $(seq 1 $(( $3 * 10 ))); do
    [ -f "$1/record" ] && [ "$(wc -l <"$1/record")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# One line per entry below DIR: relative path, type, mode and the SHA-256 of a file or the target
# of a link; two listings compare installations byte for byte and mode for mode. Paths matching
# the extended regular expression EXCLUDE are left out.
tree_listing() { # DIR [EXCLUDE]
  (
    cd "$1" || exit 1
    find . -mindepth 1 -printf '%P\t%y\t%m\n' | LC_ALL=C sort | while IFS=$'\t' read -r p y m; do
      if [ -n "${2:-}" ] && [[ $p =~ $2 ]]; then continue; fi
      case $y in
        f) printf '%s\t%s\t%s\t%s\n' "$p" "$y" "$m" "$(sha256sum <"$p" | cut -c1-64)" ;;
        l) printf '%s\t%s\t%s\n' "$p" "$y" "$(readlink "$p")" ;;
        *) printf '%s\t%s\t%s\n' "$p" "$y" "$m" ;;
      esac
    done
  )
}
