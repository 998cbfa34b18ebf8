#!/usr/bin/env bash
# The real application under Xvfb with a system tray (trayer): opens the tray menu with the
# pointer, reads the control view's buttons from a screenshot (OCR), presses Pause and
# Capture (and "Pause for an hour" below them) and sees the title change, presses Quit and
# sees the application and its archive server end with port 5000 free. What AT-SPI tells a
# screen reader of the menu, capturing and paused: each Down focuses the next item by its title.
# With a browser on screen (in a network namespace of its own, loopback only), the page is
# captured on every pass while the tray runs.
# Then: a second start exits 0 as a second instance, and without a tray the control view
# gets a window of its own until a tray turns up, and SIGTERM ends the application and its
# server.
# Usage: tray_test.sh <Lumaret executable> <folder for screenshots> <atspi_tree executable>
set -euo pipefail
source "$(dirname "$0")/../support/wait.sh"
# A network namespace with loopback only: the browser reaches nothing outside.
if [ -z "${TRAY_TEST_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env TRAY_TEST_NETNS=1 unshare -n "$0" "$@"
fi
browser=""
if [ -n "${TRAY_TEST_NETNS:-}" ] && ip link set lo up && command -v chromium >/dev/null && command -v openbox >/dev/null; then
  browser=chromium
else
  echo "no private network namespace or no chromium/openbox: the browser part is skipped"
fi
app=$1
shots=$2
atspi=$3
mkdir -p "$shots"
work=$(mktemp -d /tmp/qtshell-tray-XXXXXX)
pids=()
cleanup() {
  local status=$?
  # The application first, and it may end (stopping its server) before its desktop goes away:
  # without its X server it would die at once and leave the server behind.
  if [ -n "${apppid:-}" ] && kill -0 "$apppid" 2>/dev/null; then
    kill "$apppid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$apppid" 2>/dev/null || break; sleep 0.1; done
  fi
  # A server it started and could not stop: only one serving this test's folder.
  for serverpid in $(sed -n 's/.*Server process (PID: \([0-9]*\)) started.*/\1/p' "$work/app.err" 2>/dev/null); do
    if { tr '\0' ' ' <"/proc/$serverpid/cmdline"; } 2>/dev/null | grep -qF -- "--appdata=$work/"; then
      kill "$serverpid" 2>/dev/null || true
    fi
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  # The browser's helper processes may still be writing its profile for a moment.
  for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && break; sleep 0.1; done
  exit "$status"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- application log" >&2
  cat "$work/app.err" >&2 || true
  # What the application's window list reads, and the window manager and browser that feed it.
  echo "--- the window manager's client list" >&2
  xprop -root _NET_CLIENT_LIST_STACKING >&2 2>&1 || true
  for log in openbox chromium; do
    [ -f "$work/$log.log" ] && { echo "--- $log log (end)" >&2; tail -n 30 "$work/$log.log" >&2; }
  done
  exit 1
}

mkdir -m 700 "$work/run"
exec 5>"$work/display"
# -noreset: the server must not reset when its last client leaves, or a client connecting in
# that moment fails ("Failed to open the display"): openbox did so now and then, and the
# application then listed no window at all.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_until 60 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"
# The accessibility bus keeps its switch in the desktop's settings: keep those in memory.
export GSETTINGS_BACKEND=memory
{ read -r address; read -r buspid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$address
pids+=("$buspid")
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
pids+=($!)
# Accessibility on before anything starts: the application would otherwise wait on its
# permission alert, and the browser would not expose its page.
a11y() {  # Get | Set [value]
  gdbus call --session --timeout 2 --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method "org.freedesktop.DBus.Properties.$1" org.a11y.Status IsEnabled ${2:+"$2"} 2>/dev/null
}
a11y_on() { a11y Set '<true>' >/dev/null && a11y Get | grep -q true; }
wait_until 60 a11y_on || fail "the accessibility bus could not be turned on"
if [ -n "$browser" ]; then
  # The application lists windows from the window manager's client list: wait until it manages
  # the screen.
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_until 30 wm_ready || fail "the window manager did not start"
  cat >"$work/page.html" <<'PAGE'
<!doctype html><title>Tray test page</title><h1>Kestrel survey</h1><p>Seen over the quarry.</p>
PAGE
  chromium --no-sandbox --no-first-run --disable-background-networking --disable-component-update \
    --disable-sync --disable-gpu --password-store=basic --no-default-browser-check \
    --force-renderer-accessibility --test-type --user-data-dir="$work/chromium" \
    --window-position=0,60 --window-size=660,600 "file://$work/page.html" >"$work/chromium.log" 2>&1 &
  pids+=($!)
  disown $!  # its crash report on being killed at the end is noise
  # A busy machine can take tens of seconds to bring a browser up: wait for its window.
  browser_window() { xdotool search --onlyvisible --name "Tray test page" >/dev/null 2>&1; }
  wait_until 300 browser_window || fail "Chromium's window never showed"
fi
trayer --edge top --align right --widthtype request --height 32 --transparent false >"$work/trayer.log" 2>&1 &
trayerpid=$!
pids+=("$trayerpid")
sleep 1

# Addresses the application opens are written down, where the opener honours $BROWSER,
# instead of opening a browser.
cat >"$work/browser" <<BROWSER
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened"
BROWSER
chmod +x "$work/browser"
export BROWSER=$work/browser
touch "$work/opened"
start_app() {  # waits for the log line $1
  "$app" --verbose >"$work/app.out" 2>"$work/app.err" &
  apppid=$!
  pids+=("$apppid")
  wait_until 120 grep -qF "$1" "$work/app.err" || fail "no \"$1\" line"
}
# The application and the archive server it started have ended, and port 5000 is free.
gone() { ! kill -0 "$1" 2>/dev/null; }
expect_ended() {
  wait_until 60 gone "$apppid" || fail "the application still runs ($1)"
  wait "$apppid" || fail "the application ended with status $? ($1)"
  serverpid=$(sed -n 's/.*Server process (PID: \([0-9]*\)) started.*/\1/p' "$work/app.err" | tail -1)
  if [ -n "$serverpid" ]; then
    wait_until 60 gone "$serverpid" || fail "the archive server still runs ($1)"
  fi
  if ss -ltn 2>/dev/null | grep -q '127.0.0.1:5000 '; then fail "port 5000 still taken ($1)"; fi
  return 0
}

start_app "Status item ready in the system tray."
sleep 1

# A second start is a second instance: it says so and ends at once, the first runs on.
"$app" --verbose >"$work/second.out" 2>"$work/second.err" || fail "the second instance ended with status $?"
grep -q "App already running." "$work/second.err" || fail "the second instance did not say \"App already running.\""
grep -q "Status item ready" "$work/second.err" && fail "the second instance made a status item"
kill -0 "$apppid" || fail "the first instance ended"

# Words of the menu region with their centres, from an OCR of a 3x enlargement.
read_menu() {
  import -window root "$shots/$1.png"
  convert "$shots/$1.png" -crop 300x400+724+0 +repage -resize 300% "$work/menu.png"
  tesseract "$work/menu.png" - tsv 2>/dev/null |
    awk -F'\t' 'NR > 1 && $12 != "" && $11 > 30 { printf "%s %d %d\n", $12, 724 + ($7 + $9 / 2) / 3, ($8 + $10 / 2) / 3 }'
}
# The tray icon alone (the menu closed), for comparing the states' pixels.
icon_shot() {  # name
  xdotool key Escape
  xdotool mousemove 700 500
  sleep 1
  import -window root "$shots/screen-$1.png"
  convert "$shots/screen-$1.png" -crop 32x32+992+0 +repage "$shots/icon-$1.png"
}
differing_pixels() { compare -metric AE "$shots/icon-$1.png" "$shots/icon-$2.png" null: 2>&1 | cut -d' ' -f1; }
# The tooltip that hovering the icon brings up says the state in words.
tooltip_says() {  # words...
  local deadline=$((SECONDS + 60)) text
  while :; do
    xdotool mousemove 700 500
    sleep 0.3
    xdotool mousemove 1008 16
    sleep 2
    import -window root "$shots/tooltip.png"
    convert "$shots/tooltip.png" -crop 600x120+424+0 +repage -resize 300% "$work/tooltip.png"
    text=$(tesseract "$work/tooltip.png" - 2>/dev/null | tr -s ' \n' '  ')
    case "$text" in *"$*"*) return 0 ;; esac
    [ "$SECONDS" -ge "$deadline" ] && break
  done
  echo "tooltip lacks \"$*\" ($text)" >&2
  return 1
}
open_menu() {
  xdotool mousemove 1012 16 click 1
  sleep 0.5
}

# Reads the menu into $work/words until every given word is on it (a busy machine may take
# a while to draw it); false when they have not all appeared within a minute.
menu_shows() {  # screenshot name, words...
  local name=$1 word missing deadline=$((SECONDS + 60))
  shift
  while :; do
    read_menu "$name" >"$work/words"
    missing=""
    for word in "$@"; do grep -q "^$word " "$work/words" || missing="$missing $word"; done
    [ -z "$missing" ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && break
    sleep 0.5
  done
  echo "menu lacks:$missing ($(tr '\n' ' ' <"$work/words"))" >&2
  return 1
}
# The toggle's title where it was first read: "Pause for an hour" below holds the word too.
toggle_shows() {  # screenshot name, title
  local deadline=$((SECONDS + 60))
  while :; do
    read_menu "$1" >"$work/words"
    awk -v w="$2" -v y="$toggle_y" '$1 == w && $3 - y < 8 && y - $3 < 8 { f = 1 } END { exit !f }' "$work/words" &&
      return 0
    [ "$SECONDS" -ge "$deadline" ] && break
    sleep 0.5
  done
  echo "toggle is not $2 ($(tr '\n' ' ' <"$work/words"))" >&2
  return 1
}
click_word() {
  local at
  at=$(grep "^$1 " "$work/words" | head -1 | cut -d' ' -f2-)
  [ -n "$at" ] || fail "no button $1 on screen"
  xdotool mousemove $at click 1
  sleep 1
  # The menu closes after a press: opened again, the pointer rests off its items (a hovered
  # item is drawn highlighted, which OCR reads poorly).
  open_menu
  xdotool mousemove 911 20
  sleep 0.5
}

# What AT-SPI tells a screen reader is the menu on screen. A popup menu is in no tree: its
# items are heard as they take the focus. Each Down gives the focus to the next item of the
# control view, by its title, showing and enabled; the menu holding them is named; the state
# line is its first item, one that cannot be pressed.
menu_heard() {  # state line, toggle title
  local state=$1 toggle=$2 heard=$work/focus i=0 watcher title
  local titles=("$toggle" Search "Inspect Data" "Learn More" "Quit Lumaret" "Privacy…" "Pause for an hour")
  xdotool key Escape
  "$atspi" focus "$apppid" "${#titles[@]}" >"$heard" 2>&1 &
  watcher=$!
  pids+=("$watcher")
  wait_until 30 grep -q '^ready' "$heard" || fail "the focus watcher did not start ($(cat "$heard"))"
  open_menu
  xdotool mousemove 700 500
  focused() { [ "$(grep -c '^focus ' "$heard")" -ge "$1" ]; }
  for title in "${titles[@]}"; do
    i=$((i + 1))
    xdotool key Down
    wait_until 30 focused "$i" || fail "Down number $i gave no item the focus ($(cat "$heard"))"
    [ "$(grep '^focus ' "$heard" | sed -n "${i}p")" = "focus menu item \"$title\" [showing,enabled,focused]" ] ||
      fail "Down number $i: AT-SPI did not hear \"$title\" ($(grep '^focus ' "$heard" | sed -n "${i}p"))"
  done
  wait "$watcher" || fail "the focus watcher failed"
  grep -q '^in popup menu "Lumaret" \[showing,enabled' "$heard" || fail "the menu has no name ($(grep '^in ' "$heard" | head -1))"
  grep '^item ' "$heard" | head -1 | grep -qxF "item menu item \"$state\" [showing]" ||
    fail "the menu's first item is not the state line \"$state\" ($(grep '^item ' "$heard" | head -1))"
  cp "$heard" "$shots/atspi-$state.txt"
  xdotool key Escape
}

icon_shot capturing
tooltip_says Lumaret: Capturing || fail "the tooltip does not say it captures"
open_menu
menu_shows menu-open Capturing Pause Search Inspect Data Learn More Quit Lumaret hour || fail "the control view is incomplete"
toggle_y=$(grep "^Pause " "$work/words" | head -1 | cut -d' ' -f3)
menu_heard Capturing Pause
open_menu

click_word Pause
toggle_shows after-pause Capture || fail "toggle did not become Capture"
menu_shows paused-menu Paused || fail "the control view does not say it is paused"
menu_heard Paused Capture
icon_shot paused
tooltip_says Lumaret: Paused || fail "the tooltip does not say it is paused"
[ "$(differing_pixels capturing paused)" -gt 50 ] || fail "the icon looks the same capturing and paused"
open_menu
grep -q "Pause action" "$work/app.err" || fail "no Pause action in the log"
# The last action is a setting that outlives the run; the login item is an autostart entry.
grep -q '"ActionType"' "$XDG_CONFIG_HOME/lumaret/settings.json" || fail "no ActionType in the settings file"
grep -qF "Exec=\"$(readlink -f "$app")\"" "$XDG_CONFIG_HOME/autostart/lumaret.desktop" || fail "no autostart entry for $app"
click_word Capture
toggle_shows after-capture Pause || fail "toggle did not become Pause"
click_word hour
toggle_shows after-hour-pause Capture || fail "Pause for an hour left the toggle at Pause"
grep -q "Pause for an hour action" "$work/app.err" || fail "no Pause for an hour action in the log"
until_time=$(sed -n 's/.*Status: Paused until \([0-9][0-9]:[0-9][0-9]\).*/\1/p' "$work/app.err" | tail -1)
[ -n "$until_time" ] || fail "the state never said until when"
expected_until=$(date -d '+1 hour' +%H:%M)
[ "$until_time" = "$expected_until" ] || [ "$until_time" = "$(date -d '+59 minutes' +%H:%M)" ] ||
  fail "paused until $until_time, an hour from now is $expected_until"
menu_shows until-menu Paused until "$until_time" || fail "the control view does not say until when"
icon_shot paused-until
tooltip_says Lumaret: Paused until "$until_time" || fail "the tooltip does not say until when"
[ "$(differing_pixels paused paused-until)" -gt 50 ] || fail "the icon looks the same paused and paused until a time"
open_menu
click_word Capture
toggle_shows after-hour-capture Pause || fail "toggle did not become Pause after the hour's pause"

if [ -n "$browser" ]; then
  # Once the page is recorded, every later pass finds it again (the capture thread and the
  # tray share the process). Before that the browser may still be building its page.
  after_first() { sed -n '/Metadata saved at/,$p' "$work/app.err"; }
  three_passes() { [ "$(after_first | grep -c "Start Screen Capturing")" -ge 3 ]; }
  wait_until 300 three_passes || true
  grep -q "Metadata saved at" "$work/app.err" || fail "the page was never recorded"
  [ "$(after_first | grep -c "Start Screen Capturing")" -ge 3 ] || fail "fewer than 3 passes after the first record"
  after_first | grep -q "Can't find matching AXWindow" && fail "a pass lost the browser's accessible window"
  after_first | grep -q "Error capturing AX content" && fail "a pass could not read the page"
fi

# The keyboard alone reaches and operates every item: Down moves through them (the state line
# is skipped), Return presses one; an item that opens an address logs "Opening" (the address
# itself stays private in the log).
press_item() {  # number of Downs
  mark=$(wc -l <"$work/app.err")
  open_menu
  xdotool mousemove 700 500
  for _ in $(seq "$1"); do xdotool key Down; done
  xdotool key Return
}
logged_since_press() { tail -n +"$((mark + 1))" "$work/app.err" | grep -q "$1"; }
press_item 1
wait_until 30 logged_since_press "Status: Paused$" || fail "Return on the first item did not pause"
press_item 1
wait_until 30 logged_since_press "Status: Capturing" || fail "Return on the toggle did not resume"
press_item 2
wait_until 30 logged_since_press "Opening" || fail "Search by keyboard opened nothing"
press_item 3
wait_until 30 logged_since_press "Inspect action" || fail "Inspect Data by keyboard did nothing"
press_item 4
wait_until 30 logged_since_press "Opening" || fail "Learn More by keyboard opened nothing"
press_item 6
wait_until 30 logged_since_press "Opening" || fail "Privacy by keyboard opened nothing"
press_item 7
wait_until 30 logged_since_press "Status: Paused until" || fail "Pause for an hour by keyboard did not pause"
press_item 5
expect_ended "after Quit"
grep -q "Quit action" "$work/app.err" || fail "no Quit action in the log"

# No tray on this desktop: the control view comes in a window of its own.
kill "$trayerpid"
wait "$trayerpid" 2>/dev/null || true
start_app "No system tray is available: the control view is shown in a window instead."
window=""
lumaret_window() { window=$(xdotool search --onlyvisible --name '^Lumaret$' 2>/dev/null | head -1) && [ -n "$window" ]; }
wait_until 60 lumaret_window || fail "no Lumaret window"
sleep 1
window_shows() {  # words...
  local word missing deadline=$((SECONDS + 60))
  while :; do
    import -window "$window" "$shots/window.png"
    convert "$shots/window.png" -resize 300% "$work/window.png"
    tesseract "$work/window.png" - 2>/dev/null | tr -s ' \n' '\n\n' >"$work/window-words"
    missing=""
    for word in "$@"; do grep -qx "$word" "$work/window-words" || missing="$missing $word"; done
    [ -z "$missing" ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && break
    sleep 0.5
  done
  echo "window lacks:$missing ($(tr '\n' ' ' <"$work/window-words"))" >&2
  return 1
}
window_shows Pause Search Inspect Quit || fail "the control view's window is incomplete"

# A tray that turns up later (a panel starting after the application) takes the view over.
trayer --edge top --align right --widthtype request --height 32 --transparent false >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_until 60 grep -q "Status item ready in the system tray." "$work/app.err" || fail "the tray that turned up was not used"
sleep 0.5
xdotool search --onlyvisible --name '^Lumaret$' >/dev/null 2>&1 && fail "the window stayed after the tray took over"
kill -TERM "$apppid"
expect_ended "after SIGTERM"
grep -q "Shutting down app and server gracefully" "$work/app.out" || fail "no shutdown line"
echo "tray test passed"
