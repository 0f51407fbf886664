#!/usr/bin/env bash
# The installed application, as a user's machine has it: installs a build tree into a staging
# folder, moves the installed tree elsewhere, and starts the moved `pellix` with fresh data and
# settings folders under Xvfb, in English and in Japanese, and under a headless Wayland desktop
# where one can come up. Checks the tree's files (desktop entry and AppStream file valid, icons,
# the engine only inside libpellix_ffi.so, nothing written outside the prefix), that the window
# opens with its icon, its desktop identity and its texts in the session's language, and that an
# agent placed in the helper folder is the one the application runs. Makes the Debian package
# from the same build and fails on any error or warning lintian finds in it.
#
# test-installed-tree.sh <build folder> <application id>
# grep -c, not grep -q, at the end of a pipe: -q leaves early and the pipe's writer dies of
# SIGPIPE, which pipefail takes for a failure.
set -euo pipefail
build=$1
id=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/pellix-installed-XXXXXX)
app_pid=
xvfb_pid=
cleanup() {
  [ -z "$app_pid" ] || kill -KILL "$app_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "installed tree: $*" >&2
  exit 1
}
# Waits up to a minute (a loaded machine starts the window slowly) for a condition.
wait_for() {
  for _ in $(seq 600); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

DESTDIR=$work/stage cmake --install "$build" --prefix /opt/pellix >"$work/install.log" ||
  fail "cmake --install failed: $(tail -5 "$work/install.log")"
mv "$work/stage/opt/pellix" "$work/moved"
left=$(find "$work/stage" -mindepth 1 ! -path "$work/stage/opt")
[ -z "$left" ] || fail "the install wrote outside its prefix: $left"
tree=$work/moved

for file in bin/pellix lib/pellix/libpellix_ffi.so libexec/pellix/pellix_agent_keeper \
  "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml" \
  "share/icons/hicolor/scalable/apps/$id.svg"; do
  [ -f "$tree/$file" ] || fail "$file is not installed"
done
for size in 16 24 32 48 64 128 256 512; do
  [ -f "$tree/share/icons/hicolor/${size}x${size}/apps/$id.png" ] || fail "no ${size}px icon"
done
desktop-file-validate "$tree/share/applications/$id.desktop" || fail "the desktop entry is invalid"
appstreamcli validate --no-net "$tree/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" ||
  fail "the AppStream file is invalid: $(cat "$work/appstream.log")"

runpath=$(readelf -d "$tree/bin/pellix" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib/pellix' ] || fail "bin/pellix's RUNPATH is '$runpath'"
# One engine: the executable holds none of its code and loads the library's.
engine_code=$(nm -C --defined-only "$tree/bin/pellix" |
  grep -cE ' pellix::(engine|storage|database|jobs|scheduling|agents|inference|recording|timeline|capture|analysis|planning|manual|ai)::' || true)
[ "$engine_code" = 0 ] || fail "bin/pellix holds $engine_code of the engine's functions"
nm -D --defined-only "$tree/lib/pellix/libpellix_ffi.so" | grep -c ' engine_checksum_constructor_enginehandle_new' >/dev/null ||
  fail "libpellix_ffi.so exports no engine"
ldd "$tree/bin/pellix" | grep -c "$tree/bin/../lib/pellix/libpellix_ffi.so" >/dev/null ||
  fail "bin/pellix does not load the installed engine: $(ldd "$tree/bin/pellix" | grep pellix)"

# An agent in the helper folder: it writes down that it ran and answers nothing.
mkdir -p "$tree/libexec/pellix/codex"
cat >"$tree/libexec/pellix/codex/codex" <<AGENT
#!/bin/sh
echo "\$0 \$*" >>"$work/agent-ran"
exit 1
AGENT
chmod 755 "$tree/libexec/pellix/codex/codex"

# The Debian package, as scripts/package.sh makes it from a build tree.
cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(tail -5 "$work/cpack.log")"
package=$(ls "$work"/package/pellix_*.deb)
# lintian ends with 1 on an error or a warning it finds in the package, with 2 when it cannot
# check it.
lintian --fail-on error,warning --tag-display-limit 0 "$package" >"$work/lintian.log" 2>&1 ||
  fail "lintian on the package: $(grep -v '^[IN]: ' "$work/lintian.log" | head -20)"
for file in ./usr/share/man/man1/pellix.1.gz ./usr/share/doc/pellix/copyright \
  ./usr/share/doc/pellix/changelog.gz; do
  dpkg-deb -c "$package" | grep -c " $file\$" >/dev/null || fail "the package has no $file"
done
echo "installed tree: the package is lintian clean"

wm_class=$(sed -n 's/^StartupWMClass=//p' "$tree/share/applications/$id.desktop")

# The window's texts are read back from its pixels, so the session gets exactly the fonts the
# window draws with by default here, whatever else the machine has: with another Japanese font
# as the default (VL Gothic, brought by some desktops) the recognizer reads other words.
mkdir -p "$work/fonts"
ln -s /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc \
  /usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc "$work/fonts/"
cat >"$work/fonts.conf" <<FONTS
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$work/fonts</dir>
  <cachedir>$work/fonts-cache</cachedir>
</fontconfig>
FONTS

# Starts the installed application in a fresh home with the environment given, its output in
# $work/app.log.
start_app() {
  rm -rf "$work/home"
  mkdir -p "$work/home/run"
  chmod 700 "$work/home/run"
  env -u PELLIX_DATA_DIR -u XDG_DATA_DIRS -u XDG_CONFIG_DIRS HOME="$work/home" \
    XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/run" LC_ALL= "$@" \
    "$tree/bin/pellix" >"$work/app.log" 2>&1 &
  app_pid=$!
}

# A quit asked by the session ends the application cleanly.
stop_app() {
  kill -TERM "$app_pid"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=
  [ "$status" = 0 ] || fail "the application exited with $status: $(tail -5 "$work/app.log")"
}

# -noreset: by default the server resets once its last client has gone, which here is the moment
# one language's window has ended and the next one's connects; a client that reaches the server
# while it resets is dropped, and Qt then cannot load its xcb platform.
exec 3>"$work/display"
Xvfb -displayfd 3 -noreset -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for '[ -s "$work/display" ]' || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=:$(head -1 "$work/display")

# The top-level window whose class is the application's: ("pellix" "<class>").
window_of_app() {
  xwininfo -display "$display" -root -tree 2>/dev/null |
    awk -v class="(\"pellix\" \"$1\")" 'index($0, class) {print $1; exit}'
}

# Whether window $1 is shown. A window is listed from its creation, and the toolkit sets its
# properties (its icon among them) only after that, but before it shows the window: what a
# desktop reads of a window is there once it is shown.
window_shown() {
  xwininfo -display "$display" -id "$1" 2>/dev/null | grep -c "Map State: IsViewable" >/dev/null
}

# language, the session's LANG, tesseract's language, a text the first window shows
for run in "english C.UTF-8 eng Microphoneonly" "japanese ja_JP.UTF-8 jpn マイクのみ"; do
  read -r language lang ocr_language expected <<<"$run"
  rm -f "$work/agent-ran"
  start_app DISPLAY="$display" LANG="$lang" QT_QPA_PLATFORM=xcb FONTCONFIG_FILE="$work/fonts.conf"
  window=
  wait_for 'window=$(window_of_app "$wm_class"); [ -n "$window" ]' ||
    fail "$language: no window of class \"$wm_class\" appeared: $(tail -5 "$work/app.log")"
  wait_for 'window_shown "$window"' || fail "$language: the window was never shown"
  class=$(xprop -display "$display" -id "$window" WM_CLASS)
  [[ $class == *"\"$wm_class\""* ]] || fail "$language: the window's class is $class, not $wm_class"
  xprop -display "$display" -id "$window" _NET_WM_ICON | grep -c "Icon (48 x 48)" >/dev/null ||
    fail "$language: the window has no icon"
  # The texts are the session language's: the window's first screen read back from its pixels.
  sleep 2
  geometry=$(xwininfo -display "$display" -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
  ffmpeg -loglevel error -y -f x11grab -video_size 1280x900 -i "$display" -frames:v 1 \
    "$work/$language.png" || fail "$language: no screenshot"
  tesseract "$work/$language.png" "$work/$language" -l "$ocr_language" >/dev/null 2>&1 ||
    fail "$language: tesseract failed"
  tr -d ' ' <"$work/$language.txt" | grep -c "$expected" >/dev/null ||
    fail "$language: \"$expected\" is not on the window ($geometry): $(head -c 600 "$work/$language.txt")"
  wait_for '[ -s "$work/agent-ran" ]' || fail "$language: the agent in the helper folder never ran"
  grep -q "^$tree/libexec/pellix/codex/codex " "$work/agent-ran" ||
    fail "$language: another agent ran: $(cat "$work/agent-ran")"
  stop_app
  echo "installed tree: $language window ok ($geometry)"
done

# On Wayland the compositor knows the window by its desktop file name.
session=$root/pellix-app/platform/screen/test_tools/wayland_session.sh
wayland_status=0
PELLIX_INSTALLED_TREE=$tree PELLIX_APP_ID=$id PELLIX_INSTALLED_WORK=$work \
  "$session" bash -c '
    env HOME="$PELLIX_INSTALLED_WORK/home" XDG_CONFIG_HOME="$PELLIX_INSTALLED_WORK/home/config" \
      XDG_DATA_HOME="$PELLIX_INSTALLED_WORK/home/data" QT_QPA_PLATFORM=wayland LANG=C.UTF-8 \
      "$PELLIX_INSTALLED_TREE/bin/pellix" >"$PELLIX_INSTALLED_WORK/wayland.log" 2>&1 &
    app=$!
    for _ in $(seq 600); do
      if swaymsg -t get_tree 2>/dev/null | grep -c "\"app_id\": \"$PELLIX_APP_ID\"" >/dev/null; then
        # A second start hands over to the running window and ends, opening none of its own.
        env HOME="$PELLIX_INSTALLED_WORK/home" XDG_CONFIG_HOME="$PELLIX_INSTALLED_WORK/home/config" \
          XDG_DATA_HOME="$PELLIX_INSTALLED_WORK/home/data" QT_QPA_PLATFORM=wayland LANG=C.UTF-8 \
          "$PELLIX_INSTALLED_TREE/bin/pellix" >"$PELLIX_INSTALLED_WORK/wayland-second.log" 2>&1 &
        second=$!
        for _ in $(seq 200); do kill -0 $second 2>/dev/null || break; sleep 0.1; done
        second_status=0
        if kill -0 $second 2>/dev/null; then
          kill -KILL $second; wait $second; second_status=timeout
        else
          wait $second || second_status=$?
        fi
        windows=$(swaymsg -t get_tree 2>/dev/null | grep -c "\"app_id\": \"$PELLIX_APP_ID\"" || true)
        if [ "$second_status" != 0 ] || [ "$windows" != 1 ]; then
          echo "the second start ended with $second_status beside $windows windows: $(tail -5 "$PELLIX_INSTALLED_WORK/wayland-second.log")" >&2
          kill -TERM $app; wait $app
          exit 3
        fi
        kill -TERM $app; status=0; wait $app || status=$?
        [ $status = 0 ] || echo "the window did not end cleanly ($status): $(tail -20 "$PELLIX_INSTALLED_WORK/wayland.log")" >&2
        exit $status
      fi
      kill -0 $app 2>/dev/null || break
      sleep 0.1
    done
    echo "no window with app_id $PELLIX_APP_ID: $(tail -5 "$PELLIX_INSTALLED_WORK/wayland.log")" >&2
    swaymsg -t get_tree 2>/dev/null | grep app_id >&2
    kill -KILL $app 2>/dev/null
    exit 1' || wayland_status=$?
case $wayland_status in
  0) echo "installed tree: Wayland window ok" ;;
  77) echo "installed tree: no Wayland desktop here, its check skipped" ;;
  3) fail "Wayland: a second start did not hand over to the running window" ;;
  *) fail "Wayland: the window's app_id is not $id" ;;
esac
echo "installed tree: ok"
