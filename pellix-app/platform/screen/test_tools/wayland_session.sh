#!/bin/bash
# Runs a command inside a private headless Wayland desktop: its own session bus (dbus-run-session),
# runtime folder and configuration, a headless sway with one output, PipeWire with WirePlumber,
# and the desktop portal with its wlroots backend set to share that output without asking.
# WAYLAND_DISPLAY, XDG_RUNTIME_DIR, PELLIX_WAYLAND_OUTPUT (the output's name) and
# PELLIX_WAYLAND_PORTAL_PID (the process whose end stops the sharing) reach the command.
# PELLIX_WAYLAND_OUTPUT_SCALE (an integer, default 1) and PELLIX_WAYLAND_OUTPUT_TRANSFORM (normal,
# 90, 180 or 270) set the output's scale and rotation; its mode stays 640x480.
# With PELLIX_WAYLAND_FAKE_PORTAL set to a program, that program (given
# PELLIX_WAYLAND_FAKE_PORTAL_MODE as its argument) owns the portal's name instead of
# xdg-desktop-portal.
#
# wayland_session.sh <command> [arguments...]
#
# Exits 77 (a skip for ctest) and says why when a piece of the desktop cannot come up here.
#
# What the session starts ends with this script however the script ends. An EXIT trap alone
# never runs on SIGKILL (ctest's time limit, a kill of what ran the tests), and the compositor,
# PipeWire and the portals then stayed on the machine for good. So the desktop runs in a process
# group of its own under a keeper that gets SIGTERM when this script ends, by the kernel
# (setpriv's parent-death signal), and then ends that whole group and removes the session's
# folder.
set -u

skip() {
  echo "wayland_session: skipped: $*" >&2
  exit 77
}

if [ -z "${PELLIX_WAYLAND_SESSION_KEEPER:-}" ] && [ "${PELLIX_WAYLAND_SESSION_INNER:-}" != 1 ]; then
  for tool in dbus-run-session sway pipewire wireplumber grim setsid; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  setpriv --help 2>/dev/null | grep -q -- --pdeathsig ||
    skip "setpriv cannot ask for a parent-death signal"
  for tool in /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr; do
    [ -x "$tool" ] || skip "$tool is not installed"
  done
  # The keeper is this script's child, so that the kernel signals it when this script ends; it
  # leads a session of its own, so that a signal to this script's group leaves it to end the
  # desktop in order. Its standard input stays the command's.
  PELLIX_WAYLAND_SESSION_KEEPER=$$ setpriv --pdeathsig TERM setsid "$0" "$@" <&0 &
  keeper=$!
  # A signal to this script ends the desktop before the script returns.
  trap 'kill -TERM "$keeper" 2>/dev/null' INT TERM HUP
  while true; do
    wait "$keeper"
    status=$?
    kill -0 "$keeper" 2>/dev/null || break
  done
  exit "$status"
fi

# The keeper owns the session's folder and its process group: both end once the script that
# started the keeper ends or signals it, or the session ends by itself.
if [ -n "${PELLIX_WAYLAND_SESSION_KEEPER:-}" ]; then
  root=
  session=
  end_session() {
    trap '' INT TERM HUP
    # A signal may come between the start of the group's leader and the note of its pid.
    local group=${session:-${!:-}}
    if [ -n "$group" ]; then
      # The leader by its pid too: it may not have made its group yet.
      kill -TERM -- "$group" "-$group" 2>/dev/null
      for _ in $(seq 50); do
        kill -0 -- "-$group" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL -- "-$group" 2>/dev/null
    fi
    [ -z "$root" ] || rm -rf "$root"
  }
  trap 'end_session; exit 143' INT TERM HUP
  # A script that ended before the parent-death signal was asked for left this keeper to another
  # parent, and no signal would ever come.
  [ "$PPID" = "$PELLIX_WAYLAND_SESSION_KEEPER" ] || exit 1
  root=$(mktemp -d /tmp/pellix-wayland-XXXXXX) || exit 1
  mkdir -p "$root/run" "$root/config/xdg-desktop-portal-wlr" "$root/config/sway" "$root/home"
  chmod 700 "$root/run"
  # A bus that starts no service on demand: a daemon it started (the keyring, the document
  # portal) would outlive the session and hold the test's output open.
  mkdir -p "$root/services"
  cat >"$root/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$root/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
BUS
  env -u PELLIX_WAYLAND_SESSION_KEEPER -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    PELLIX_WAYLAND_SESSION_INNER=1 PELLIX_WAYLAND_ROOT="$root" \
    XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/config" HOME="$root/home" \
    setsid dbus-run-session --config-file="$root/bus.conf" -- "$0" "$@" <&0 &
  session=$!
  wait "$session"
  status=$?
  # Whatever the command left running in the group ends with the session.
  end_session
  exit "$status"
fi

root=$PELLIX_WAYLAND_ROOT
export PELLIX_WAYLAND_OUTPUT_SCALE=${PELLIX_WAYLAND_OUTPUT_SCALE:-1}
export PELLIX_WAYLAND_OUTPUT_TRANSFORM=${PELLIX_WAYLAND_OUTPUT_TRANSFORM:-normal}
output=HEADLESS-1
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

# Waits up to ten seconds for a condition.
wait_for() {
  for _ in $(seq 100); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

cat >"$root/config/sway/config" <<SWAY
output $output resolution 640x480 position 0 0 scale $PELLIX_WAYLAND_OUTPUT_SCALE transform $PELLIX_WAYLAND_OUTPUT_TRANSFORM
xwayland disable
default_border none
default_floating_border none
for_window [title="pellix-wayland-.*"] fullscreen enable
SWAY
cat >"$root/config/xdg-desktop-portal-wlr/config" <<WLR
[screencast]
output_name=$output
max_fps=30
chooser_type=none
WLR

export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1

pipewire >"$root/pipewire.log" 2>&1 &
pids+=($!)
wait_for '[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]' || skip "PipeWire did not start: $(tail -3 "$root/pipewire.log")"
wireplumber >"$root/wireplumber.log" 2>&1 &
pids+=($!)

# sway refuses to run as root: there it runs as nobody, in a runtime folder of its own, and the
# clients (all of them root) reach it by the socket's full path.
sway_runtime=$XDG_RUNTIME_DIR
sway_command=(sway -c "$root/config/sway/config")
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || skip "sway cannot run as root and setpriv is missing"
  sway_runtime=$root/sway-run
  mkdir -p "$sway_runtime" "$root/sway-home"
  chmod 755 "$root" "$root/config" "$root/config/sway"
  chmod 644 "$root/config/sway/config"
  chown nobody "$sway_runtime" "$root/sway-home"
  chmod 700 "$sway_runtime"
  sway_command=(setpriv --reuid=nobody --regid=nogroup --clear-groups
    env XDG_RUNTIME_DIR="$sway_runtime" HOME="$root/sway-home" "${sway_command[@]}")
fi
"${sway_command[@]}" >"$root/sway.log" 2>&1 &
pids+=($!)
# The socket itself, not its lock file: the compositor makes wayland-N.lock before it binds
# wayland-N, and a name read in between would point every client at the folder.
wayland_socket() {
  ls "$sway_runtime" 2>/dev/null | grep -E '^wayland-[0-9]+$' | head -1
}
wait_for '[ -n "$(wayland_socket)" ]' || skip "sway did not start: $(tail -3 "$root/sway.log")"
socket=$sway_runtime/$(wayland_socket)
wait_for 'ls "$sway_runtime"/sway-ipc.* >/dev/null 2>&1' || skip "sway's IPC socket did not appear"
SWAYSOCK=$(ls "$sway_runtime"/sway-ipc.* | head -1)
export WAYLAND_DISPLAY=$socket SWAYSOCK PELLIX_WAYLAND_OUTPUT=$output

has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
if [ -n "${PELLIX_WAYLAND_FAKE_PORTAL:-}" ]; then
  # Its screenshots go into the session's folder, removed with it.
  TMPDIR="$root" "$PELLIX_WAYLAND_FAKE_PORTAL" "${PELLIX_WAYLAND_FAKE_PORTAL_MODE:-}" \
    >"$root/portal.log" 2>&1 &
  pids+=($!)
  export PELLIX_WAYLAND_PORTAL_PID=$!
else
  /usr/libexec/xdg-desktop-portal-wlr -l DEBUG >"$root/portal-wlr.log" 2>&1 &
  pids+=($!)
  export PELLIX_WAYLAND_PORTAL_PID=$!
  wait_for 'has_name org.freedesktop.impl.portal.desktop.wlr' ||
    skip "xdg-desktop-portal-wlr did not start: $(tail -3 "$root/portal-wlr.log")"
  /usr/libexec/xdg-desktop-portal >"$root/portal.log" 2>&1 &
  pids+=($!)
fi
wait_for 'has_name org.freedesktop.portal.Desktop' ||
  skip "the desktop portal did not start: $(tail -3 "$root/portal.log")"

"$@"
status=$?
if [ $status -ne 0 ]; then
  tail -n 20 "$root"/*.log >&2
fi
exit $status
