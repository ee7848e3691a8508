#!/usr/bin/env bash
# The real program in a real X window (Xvfb), driven as a person and a
# scanner would with xdotool, checked on screenshots:
#   1. a scan typed like a scanner types shows the product: the label
#      regions change and hold their colours (yellow barcode, white name,
#      lime price);
#   2. the flat buttons are light gray at rest, darker gray under the
#      pointer and a lighter gray while pressed;
#   3. with no address file the settings panel is open; a click into the
#      address field brings up the real on-screen keyboard (onboard), and it
#      goes away when the program ends.
# With ETIKON_UPDATE_SCREENSHOT=1 the screenshot after the scan replaces
# docs/screenshot.png.
set -u
etikon=$1
server=$2
docs=$3
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
passes=0
pass() { echo "PASS: $1"; passes=$((passes + 1)); }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

# Waits (polling, bounded) until the command succeeds.
wait_for() { # seconds, command...
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -ge "$limit" ] && return 1
    sleep 0.1
  done
}

# --- the price server on a free loopback port ---------------------------------
cat > "$work/products.csv" <<'CSV'
ubarkod;uad;usonsatfiy;obrk2
8690504012345;Sütaş Yağlı Süt 1 L;12.5;
8690000000017;Çaykur Rize Çayı 500 g;89.9;2000000000015
CSV
"$server" import --catalogue "sqlite:$work/catalogue.db" "$work/products.csv" || { fail "import"; exit 1; }
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$password" | "$server" adduser --users "$work/users" sysdba || { fail "adduser"; exit 1; }
"$server" serve --catalogue "sqlite:$work/catalogue.db" --users "$work/users" \
  --listen 127.0.0.1:0 2>"$work/server.log" &
pids+=($!)
wait_for 15 grep -q 'listening on' "$work/server.log" || { fail "server did not start"; cat "$work/server.log"; exit 1; }
port=$(grep -o 'listening on [0-9.]*:[0-9]*' "$work/server.log" | head -1 | sed 's/.*://')

# --- an X server of our own ---------------------------------------------------
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
wait_for 15 xdpyinfo || { fail "Xvfb did not start"; exit 1; }

client="$work/client"
mkdir -p "$client"
cat > "$client/etikon.ini" <<INI
[server]
user=sysdba
password=$password
port=$port
host=127.0.0.1
connect_timeout_ms=3000
reply_timeout_ms=5000
[keyboard]
command=onboard
INI

shot() { import -display "$DISPLAY" -window root "$1" 2>/dev/null; }
pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: 2>/dev/null | cut -c1-6; }
# Share of the screen in one colour (0..1), as a whole number of millionths.
share() { convert "$1" -fill black +opaque "$2" -fill white -opaque "$2" -colorspace gray \
            -format '%[fx:int(mean*1000000)]' info: 2>/dev/null; }

start_checker() { # [wrapper...]: onboard needs a D-Bus session, as a desktop gives it
  (cd "$client" && LANG=tr_TR.UTF-8 LC_ALL=tr_TR.UTF-8 exec "$@" "$etikon") >"$work/etikon.log" 2>&1 &
  checker=$!
  pids+=($checker)
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name 'Kalvio - Etikon' | head -1)
  [ -n "$wid" ] || return 1
  # No window manager runs here to honour "maximised": give it the screen.
  xdotool windowmove "$wid" 0 0 windowsize "$wid" 1024 768 windowfocus "$wid"
}

# --- 1. a scan ----------------------------------------------------------------
printf '127.0.0.1\r\n' > "$client/ip.snc"
start_checker || { fail "the window did not appear"; cat "$work/etikon.log"; exit 1; }
# The layout after the resize: the status bar is the lowest strip.
status_ready() { shot "$work/before.png" && [ "$(pixel "$work/before.png" 917 755)" = D3D3D3 ]; }
wait_for 15 status_ready || fail "status bar buttons not in place at rest"
yellow_before=$(share "$work/before.png" '#FFFF00')
lime_before=$(share "$work/before.png" '#00FF00')
xdotool type --delay 15 8690504012345
xdotool key Return
scanned() {
  shot "$work/after.png" || return 1
  [ "$(share "$work/after.png" '#FFFF00')" != "$yellow_before" ] &&
    [ "$(share "$work/after.png" '#00FF00')" != "$lime_before" ]
}
if wait_for 15 scanned; then
  # The barcode line (yellow) sits above the name (white), above the price (lime).
  top_of() { convert "$work/after.png" -fill black +opaque "$1" -fill white -opaque "$1" -trim \
               -format '%Y' info: 2>/dev/null | tr -d '+'; }
  y_yellow=$(top_of '#FFFF00'); y_lime=$(top_of '#00FF00')
  if [ "$(share "$work/after.png" '#FFFF00')" -gt 0 ] && [ "$(share "$work/after.png" '#00FF00')" -gt 0 ] &&
     [ "$y_yellow" -lt "$y_lime" ] && grep -q 'rows=1\|rows 1\|rowCount=-1' "$work/server.log"; then
    pass "a scan shows the product (barcode above price, in their colours)"
  else
    fail "label colours after the scan (yellow top $y_yellow, lime top $y_lime)"
  fi
  if [ "${ETIKON_UPDATE_SCREENSHOT:-0}" = 1 ]; then cp "$work/after.png" "$docs/screenshot.png"; fi
else
  fail "the labels did not change after the scan"; cat "$work/etikon.log"
fi

# --- 2. the flat button's colours (the clear button inside the barcode field) --
bx=924; by=84
xdotool mousemove $bx $by
hover() { shot "$work/b.png" && [ "$(pixel "$work/b.png" $bx $by)" = "$1" ]; }
wait_for 10 hover 808080 && pass "pointer over a button: gray #808080" || fail "hover colour $(pixel "$work/b.png" $bx $by)"
xdotool mousedown 1
wait_for 10 hover A9A9A9 && pass "pressed button: #A9A9A9" || fail "pressed colour $(pixel "$work/b.png" $bx $by)"
xdotool mouseup 1
wait_for 10 hover 808080 && pass "released button: back to hover gray" || fail "released colour $(pixel "$work/b.png" $bx $by)"
xdotool mousemove 500 400
wait_for 10 hover D3D3D3 && pass "pointer gone: light gray #D3D3D3" || fail "rest colour $(pixel "$work/b.png" $bx $by)"

# The exit button ends the program.
xdotool mousemove 990 734 click 1
if wait_for 15 bash -c "! kill -0 $checker"; then pass "exit button ends the program"; else fail "exit button"; fi

# --- 3. the real on-screen keyboard --------------------------------------------
rm -f "$client/ip.snc"
pkill -x onboard 2>/dev/null
start_checker dbus-run-session -- || { fail "the window did not appear for the keyboard run"; exit 1; }
panel_ready() { shot "$work/panel.png" && [ "$(pixel "$work/panel.png" 917 687)" = D3D3D3 ]; }
wait_for 15 panel_ready || fail "the settings panel is not open at first start"
onboard_running() { pgrep -x onboard >/dev/null; }
sleep 0.3  # let the 25 ms keyboard check of the start-up focus pass; it must start nothing
if onboard_running; then fail "the keyboard came up without the address field"; fi
xdotool mousemove 100 734 click 1
if wait_for 20 onboard_running; then pass "focus in the address field brings up onboard"; else fail "onboard did not start"; fi
xdotool mousemove 990 667 click 1   # the exit button, one strip higher with the panel open
wait_for 15 bash -c "! kill -0 $checker" || fail "exit with the panel open"
if wait_for 15 bash -c '! pgrep -x onboard'; then pass "onboard ends with the program"; else fail "onboard left behind"; fi

echo "$passes passed, $failures failed"
[ $failures = 0 ]
