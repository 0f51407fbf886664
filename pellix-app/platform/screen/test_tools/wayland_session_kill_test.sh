#!/bin/bash
# The desktop of wayland_session.sh ends with the script however the script ends: killed with
# SIGKILL (ctest's time limit, a crash of what ran it) or SIGTERM while its command runs, it
# leaves no process of the session and no session folder behind. Every process of the session
# carries PELLIX_WAYLAND_ROOT in its environment, so that is how the leftovers are found.
#
# wayland_session_kill_test.sh <path of wayland_session.sh>
#
# Exits 77 (a skip for ctest) when the desktop cannot come up here.
set -u
session=$1
work=$(mktemp -d /tmp/pellix-wayland-kill-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

# The processes whose environment names the session folder $1, one pid a line.
left_in() {
  grep -lzxF "PELLIX_WAYLAND_ROOT=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}

# Waits up to `limit` tenths of a second for a condition.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
nothing_left() { [ -z "$(left_in "$1")" ] && [ ! -e "$1" ]; }

failed=0
for signal in KILL TERM; do
  ready=$work/ready-$signal
  # The command stands for a test that is still running when the script is killed.
  "$session" bash -c 'echo "$PELLIX_WAYLAND_ROOT" >"$1.tmp" && mv "$1.tmp" "$1"; exec sleep 600' \
    command "$ready" >"$work/session-$signal.log" 2>&1 &
  script=$!
  if ! wait_for 600 test -s "$ready"; then
    if ! kill -0 "$script" 2>/dev/null; then
      status=0
      wait "$script" || status=$?
      if [ "$status" = 77 ]; then
        cat "$work/session-$signal.log"
        exit 77
      fi
      echo "SIG$signal: the session ended with $status before its command ran:" \
        "$(tail -5 "$work/session-$signal.log")"
    else
      echo "SIG$signal: the session's command never ran"
      kill -KILL "$script"
    fi
    exit 1
  fi
  root=$(cat "$ready")
  kill "-$signal" "$script"
  wait "$script" 2>/dev/null
  if wait_for 300 nothing_left "$root"; then
    echo "SIG$signal: nothing of the session is left"
  else
    failed=1
    echo "SIG$signal: left behind after the script's end:"
    [ ! -e "$root" ] || echo "  the folder $root"
    for pid in $(left_in "$root"); do
      echo "  $pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
      # This test leaves nothing either.
      kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$root"
  fi
done
exit "$failed"
