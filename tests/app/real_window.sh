#!/usr/bin/env bash
# The real program in a real X server (Xvfb) under a window manager
# (openbox), driven as a person and a scanner would with xdotool, and
# checked on screenshots. Labels are read back by comparing them with the
# expected text drawn in the labels' own font (etikon_render_text): the
# pixels of each label's colour, trimmed, must match the drawn text, so a
# found product and the not-found texts cannot pass for each other.
#   1. the window opens maximised by the window manager;
#   2. a found barcode shows its own barcode, name and price; a missing one
#      the not-found texts;
#   3. "(" typed after a barcode looks nothing up;
#   4. the barcode field has no focus glow; the address field's glow shows;
#   5. the flat buttons' colours at rest, under the pointer and pressed;
#   6. the exit button ends the program and the keyboard it started;
#   7. SIGTERM, SIGINT and SIGHUP end it the same way: exit code 0, the
#      keyboard it started closed, the connection closed;
#   8. the [display] settings: prices with two decimals, and the labels back
#      to their placeholders after idle_reset_s (without them the result
#      stays, checked in 2);
#   9. the real on-screen keyboard (onboard) comes up for the address field
#      and is gone after SIGTERM.
# Keyboards other than onboard are a stand-in program that logs its start
# and its end. With ETIKON_UPDATE_SCREENSHOT=1 the window after the found
# scan replaces docs/screenshot.png.
set -u
etikon=$1
server=$2
docs=$3
render=$4
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # Keyboards left behind by a failed check: only the ones this run started.
  local left=()
  for f in "$work"/keyboard*.log; do
    [ -e "$f" ] || continue
    for p in $(sed -n 's/^start //p' "$f"); do kill "$p" 2>/dev/null && left+=("$p"); done
  done
  for p in "${left[@]}"; do  # they log their end on the way out
    for i in $(seq 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  [ -n "${onboard_pid:-}" ] && kill "$onboard_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
passes=0
pass() { echo "PASS: $1"; passes=$((passes + 1)); }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
# check NAME CONDITION [DETAIL-VARIABLE]: the variable's value is shown on failure.
check() { if eval "$2"; then pass "$1"; else fail "$1${3:+ (${!3})}"; fi; }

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
8690504012345;Sütaş Yağlı Süt 1 L;12.50;
8690000000017;Çaykur Rize Çayı 500 g;89.90;2000000000015
CSV
"$server" import --catalogue "sqlite:$work/catalogue.db" "$work/products.csv" >/dev/null || { fail "import"; exit 1; }
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$password" | "$server" adduser --users "$work/users" sysdba >/dev/null || { fail "adduser"; exit 1; }
# TLS as in a shop: the checker's etikon.ini below says nothing of it, so it
# requires TLS and pins this certificate on first use.
"$server" cert --cert "$work/server.crt" --key "$work/server.key" --names 127.0.0.1 >/dev/null || { fail "cert"; exit 1; }
"$server" serve --catalogue "sqlite:$work/catalogue.db" --users "$work/users" \
  --tls-cert "$work/server.crt" --tls-key "$work/server.key" \
  --listen 127.0.0.1:0 2>"$work/server.log" &
pids+=($!)
wait_for 15 grep -q 'listening on' "$work/server.log" || { fail "server did not start"; cat "$work/server.log"; exit 1; }
port=$(grep -o 'listening on [0-9.]*:[0-9]*' "$work/server.log" | head -1 | sed 's/.*://')
calls() { grep -c ' call id=.*rowCount=-1' "$work/server.log"; }
closes() { grep -c ':[0-9]* closed$' "$work/server.log"; }

# --- an X server and a window manager of our own ---------------------------------
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
wait_for 15 xdpyinfo || { fail "Xvfb did not start"; exit 1; }
# A D-Bus session of our own, as a desktop gives one: onboard needs it, and
# without one the first program to look for it would start a session bus
# that outlives this test.
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile 2>/dev/null)
[ -n "$bus" ] || { fail "dbus-daemon did not start"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
pids+=($(sed -n 2p <<<"$bus"))
# Once, in a full run, openbox was not up within 15 s; why was not seen (its
# output went nowhere). Its output is kept and shown on failure now, and a
# window manager that has ended is started once more.
start_wm() {
  openbox --sm-disable >>"$work/openbox.log" 2>&1 &
  wm_pid=$!
  pids+=($wm_pid)
}
start_wm
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
if ! wait_for 15 wm_ready; then
  kill -0 "$wm_pid" 2>/dev/null || start_wm
  wait_for 15 wm_ready || { fail "openbox did not start"; cat "$work/openbox.log"; exit 1; }
fi

# A stand-in on-screen keyboard: logs "start PID" and, when told to end, "end".
cat > "$work/keyboard.sh" <<'SH'
#!/bin/sh
echo "start $$" >> "$1"
trap 'echo end >> "$1"; exit 0' TERM
while :; do sleep 0.05; done
SH
chmod 755 "$work/keyboard.sh"

client="$work/client"
mkdir -p "$client"
write_ini() { # keyboard command [extra lines]
  cat > "$client/etikon.ini" <<INI
[server]
user=sysdba
password=$password
port=$port
host=127.0.0.1
connect_timeout_ms=3000
reply_timeout_ms=5000
[keyboard]
command=$1
${2:-}
INI
}

shot() { import -display "$DISPLAY" -window root "$1" 2>/dev/null; }
# Colour of a pixel relative to the window's client area.
pixel() { convert "$1" -format "%[hex:p{$((X + $2)),$((Y + $3))}]" info: 2>/dev/null | cut -c1-6; }
# Mean brightness (0..255, two decimals) of a block relative to the client area.
brightness() { # shot x y w h
  convert "$1" -crop "$4x$5+$((X + $2))+$((Y + $3))" +repage -colorspace gray \
    -format '%[fx:round(mean*25500)/100]' info: 2>/dev/null
}
blue_minus_red() { # shot x y w h: mean of blue minus red, 0..255
  convert "$1" -crop "$4x$5+$((X + $2))+$((Y + $3))" +repage -color-matrix '-1 0 1  0 0 0  0 0 0' \
    -channel R -separate +channel -format '%[fx:round(mean*255)]' info: 2>/dev/null
}

# Starts the checker in the client folder and waits for its maximised
# window; sets checker (pid), wid, and X Y W H (the client area on screen).
# Termination signals get their default action whatever this shell had
# (a background job of a script starts with SIGINT ignored).
start_checker() {
  (cd "$client" && exec env --default-signal=INT,TERM,HUP LANG=tr_TR.UTF-8 LC_ALL=tr_TR.UTF-8 \
     QT_QPA_PLATFORM=xcb "$etikon") >>"$work/etikon.log" 2>&1 &
  checker=$!
  pids+=($checker)
  wid=$(timeout 20 xdotool search --sync --onlyvisible --pid "$checker" --name 'Kalvio - Etikon' | head -1)
  [ -n "$wid" ] || return 1
  maximised() {
    local info; info=$(xwininfo -id "$wid")
    X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    W=$(sed -n 's/.*Width: *//p' <<<"$info")
    H=$(sed -n 's/.*Height: *//p' <<<"$info")
    [ "$W" = 1024 ] && [ "$H" -gt 600 ]
  }
  wait_for 15 maximised
}
# Waits (bounded) for the checker to end; sets code to its exit status.
wait_exit() {
  local i
  for i in $(seq 150); do kill -0 "$checker" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$checker" 2>/dev/null; then code=timeout; return 1; fi
  wait "$checker"; code=$?
}
click() { xdotool mousemove $((X + $1)) $((Y + $2)) click 1; }
type_keys() { xdotool type --delay 15 "$1"; }

# --- labels read back ----------------------------------------------------------------
# The pixels of one label colour inside the result area, as a trimmed black
# and white picture (a pixel counts when the colour covers half of it:
# yellow min(R, G, 1-B), white min(R, G, B), lime G-R, each over 50 %); the
# expected text drawn and cut the same way; the share of pixels that differ.
# A label shows a text when both pictures have the same size (within 2
# pixels) and under 2 % of the text's pixels differ. Measured: the right
# text differs in about 1 %, a barcode with one digit changed in over 3 %.
label_mask() { # shot colour out
  local area="${W}x$((H - 181))+${X}+$((Y + 105))"
  case $2 in
    yellow) convert "$1" -crop "$area" +repage -channel B -negate +channel -separate \
              -evaluate-sequence min -threshold 50% -trim +repage "$3" ;;
    lime) convert "$1" -crop "$area" +repage -color-matrix '-1 1 0  0 0 0  0 0 0' \
            -channel R -separate +channel -threshold 50% -trim +repage "$3" ;;
    white) convert "$1" -crop "$area" +repage -separate -evaluate-sequence min \
             -threshold 50% -trim +repage "$3" ;;
  esac
}
label_shows() { # shot colour pixel-size label-width text
  label_mask "$1" "$2" "$work/seen.png"
  QT_QPA_PLATFORM=xcb "$render" "$work/drawn0.png" "$3" "$4" "$5" 2>/dev/null || return 1
  convert "$work/drawn0.png" -colorspace gray -threshold 50% -trim +repage "$work/drawn.png"
  local wa ha wb hb
  read -r wa ha < <(identify -format '%w %h' "$work/seen.png")
  read -r wb hb < <(identify -format '%w %h' "$work/drawn.png")
  label_detail="$2 label ${wa}x$ha, \"$5\" drawn ${wb}x$hb"
  [ $(( wa - wb )) -le 2 ] && [ $(( wb - wa )) -le 2 ] && [ $(( ha - hb )) -le 2 ] && [ $(( hb - ha )) -le 2 ] || return 1
  local w=$(( wa > wb ? wa : wb )) h=$(( ha > hb ? ha : hb ))
  convert "$work/seen.png" -background black -extent "${w}x$h" "$work/a.png"
  convert "$work/drawn.png" -background black -extent "${w}x$h" "$work/b.png"
  local differ ink
  differ=$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1)
  ink=$(convert "$work/b.png" -format '%[fx:round(mean*w*h)]' info:)
  label_detail="$label_detail, $differ of $ink pixels differ"
  [ "$ink" -gt 0 ] && [ $(( differ * 100 )) -lt $(( ink * 2 )) ]
}
# The three labels: barcode (yellow, 40 px, label width W-32), name (white,
# 60 px, W-16), price (lime, 150 px, W-16).
labels_show() { # shot barcode name price
  label_shows "$1" yellow 40 $((W - 32)) "$2" && label_shows "$1" white 60 $((W - 16)) "$3" &&
    label_shows "$1" lime 150 $((W - 16)) "$4"
}
scan_shows() { # barcode name price: after a scan, wait for the labels
  shot "$work/scan.png" && labels_show "$work/scan.png" "$@"
}

# --- 1-5. the window, scans, keys, focus highlight, buttons -----------------------------
write_ini "$work/keyboard.sh $work/keyboard1.log"
printf '127.0.0.1\r\n' > "$client/ip.snc"
start_checker || { fail "the window did not appear maximised"; cat "$work/etikon.log"; exit 1; }
pass "the window opens maximised (${W}x$H under the window manager)"
status_ready() { shot "$work/before.png" && [ "$(pixel "$work/before.png" $((W - 107)) $((H - 13)))" = D3D3D3 ]; }
wait_for 15 status_ready || fail "status bar buttons not in place at rest"
check "at start the labels show their placeholders" \
  'labels_show "$work/before.png" "Barkodu" "Ürün Adı.." "0 .TL"' label_detail

# Edit1 has the focus and no glow: the 8 rows just above its frame are as
# bright as 8 rows further up (both one period of the background's tile).
near=$(brightness "$work/before.png" 100 24 $((W - 200)) 8)
far=$(brightness "$work/before.png" 100 8 $((W - 200)) 8)
frame_focused=$(brightness "$work/before.png" 100 32 $((W - 200)) 1)
check "the focused barcode field has no glow (above its frame $near, further up $far)" \
  'awk "BEGIN { exit !($near - $far < 1 && $far - $near < 1) }"'

type_keys 8690504012345
xdotool key Return
if wait_for 15 scan_shows "8690504012345" "Sütaş Yağlı Süt 1 L" "12,5 ₺"; then
  pass "a found barcode shows its barcode, name and price"
  if [ "${ETIKON_UPDATE_SCREENSHOT:-0}" = 1 ]; then
    convert "$work/scan.png" -crop "${W}x$H+$X+$Y" +repage "$docs/screenshot.png"
  fi
else
  fail "a found barcode shows its barcode, name and price ($label_detail)"; cat "$work/etikon.log"
fi
check "the found product is not read as the not-found texts" \
  '! label_shows "$work/scan.png" yellow 40 $((W - 32)) "Ürün Bulunamadı"'
sleep 2.5
shot "$work/later.png"
check "without [display] settings the result stays (2.5 s later)" \
  'labels_show "$work/later.png" "8690504012345" "Sütaş Yağlı Süt 1 L" "12,5 ₺"' label_detail

type_keys 8699999999999
xdotool key Return
if wait_for 15 scan_shows "Ürün Bulunamadı" "Ürün Bulunamadı" "0.-TL"; then
  pass "a missing barcode shows the not-found texts"
else
  fail "a missing barcode shows the not-found texts ($label_detail)"
fi
check "the not-found texts are not read as the product" \
  '! label_shows "$work/scan.png" white 60 $((W - 16)) "Sütaş Yağlı Süt 1 L"'

# "(" is Qt's key code 0x28, the virtual-key code of Down: it must look nothing up.
before_calls=$(calls)
type_keys '8690504012345('
sleep 1
shot "$work/paren.png"
check "\"(\" after a barcode looks nothing up (lookups before $before_calls, after $(calls))" \
  '[ "$(calls)" = "$before_calls" ] && labels_show "$work/paren.png" "Ürün Bulunamadı" "Ürün Bulunamadı" "0.-TL"' \
  label_detail

# The flat button's colours (the clear button inside the barcode field).
bx=$((W - 100)); by=84
xdotool mousemove $((X + bx)) $((Y + by))
hover() { shot "$work/b.png" && [ "$(pixel "$work/b.png" $bx $by)" = "$1" ]; }
wait_for 10 hover 808080 && pass "pointer over a button: gray #808080" || fail "hover colour $(pixel "$work/b.png" $bx $by)"
xdotool mousedown 1
wait_for 10 hover A9A9A9 && pass "pressed button: #A9A9A9" || fail "pressed colour $(pixel "$work/b.png" $bx $by)"
xdotool mouseup 1
wait_for 10 hover 808080 && pass "released button: back to hover gray" || fail "released colour $(pixel "$work/b.png" $bx $by)"
xdotool mousemove $((X + 500)) $((Y + 400))
wait_for 10 hover D3D3D3 && pass "pointer gone: light gray #D3D3D3" || fail "rest colour $(pixel "$work/b.png" $bx $by)"

# The wrench opens the settings panel; the address field's glow shows only
# while it has the focus: the 8 columns left of it against the same columns
# beside the result area.
click $((W - 86)) $((H - 34))
panel_ready() { shot "$work/panel.png" && [ "$(pixel "$work/panel.png" $((W - 107)) $((H - 81)))" = D3D3D3 ]; }
wait_for 15 panel_ready || fail "the wrench did not open the settings panel"
beside=$(brightness "$work/panel.png" 0 $((H - 48)) 8 32)
reference=$(brightness "$work/panel.png" 0 $((H - 300)) 8 32)
check "the address field without the focus has no glow ($beside beside it, $reference elsewhere)" \
  'awk "BEGIN { exit !($beside - $reference < 1 && $reference - $beside < 1) }"'
click 100 $((H - 34))
glowing() {
  shot "$work/glow.png" || return 1
  beside=$(brightness "$work/glow.png" 0 $((H - 48)) 8 32)
  bluish=$(blue_minus_red "$work/glow.png" 0 $((H - 48)) 8 32)
  awk "BEGIN { exit !($beside - $reference > 20 && $bluish > 20) }"
}
if wait_for 10 glowing; then pass "the focused address field glows ($beside beside it, $reference elsewhere)"
else fail "the focused address field does not glow ($beside beside it, $reference elsewhere)"; fi
frame_unfocused=$(brightness "$work/glow.png" 100 32 $((W - 200)) 1)
check "the barcode field's frame is the same with and without the focus ($frame_focused, $frame_unfocused)" \
  'awk "BEGIN { exit !($frame_focused - $frame_unfocused < 1 && $frame_unfocused - $frame_focused < 1) }"'
keyboard_started() { grep -q '^start' "$1"; }
wait_for 10 keyboard_started "$work/keyboard1.log" || fail "the keyboard did not come up for the address field"

# --- 6. the exit button ends the program and the keyboard it started --------------------
closes_before=$(closes)
click $((W - 34)) $((H - 102))   # the exit button, one strip higher with the panel open
if wait_exit && [ "$code" = 0 ]; then pass "exit button ends the program (exit code 0)"; else fail "exit button (exit $code)"; fi
ended() { grep -q '^end' "$1"; }
check "exit button: the keyboard it started is closed" 'wait_for 5 ended "$work/keyboard1.log"'
check "exit button: the connection is closed" 'wait_for 5 test "$(closes)" -gt "$closes_before"'

# --- 7. termination signals end it the same way -------------------------------------------
for sig in TERM INT HUP; do
  log="$work/keyboard-$sig.log"
  write_ini "$work/keyboard.sh $log"
  start_checker || { fail "SIG$sig: the window did not appear"; continue; }
  wait_for 15 status_ready || fail "SIG$sig: status bar not in place"
  type_keys 8690504012345
  xdotool key Return
  wait_for 15 scan_shows "8690504012345" "Sütaş Yağlı Süt 1 L" "12,5 ₺" || fail "SIG$sig: the scan"
  click $((W - 86)) $((H - 34))
  wait_for 15 panel_ready || fail "SIG$sig: the panel did not open"
  click 100 $((H - 34))
  wait_for 10 keyboard_started "$log" || fail "SIG$sig: the keyboard did not come up"
  closes_before=$(closes)
  kill -s "$sig" "$checker"
  if wait_exit && [ "$code" = 0 ]; then pass "SIG$sig ends the program (exit code 0)"
  else fail "SIG$sig ends the program (exit $code)"; fi
  keyboard=$(sed -n 's/^start //p' "$log" | head -1)
  check "SIG$sig: the keyboard it started is closed" \
    'wait_for 5 ended "$log" && ! kill -0 "$keyboard" 2>/dev/null'
  check "SIG$sig: the connection is closed" 'wait_for 5 test "$(closes)" -gt "$closes_before"'
done

# --- 8. [display] settings: two decimals, back to the placeholders when idle --------------
write_ini "$work/keyboard.sh $work/keyboard-display.log" $'[display]\nidle_reset_s=2\nprice_decimals=2'
printf '127.0.0.1\r\n' > "$client/ip.snc"
start_checker || fail "the window did not appear with [display] settings"
wait_for 15 status_ready || fail "[display]: status bar not in place"
type_keys 8690504012345
xdotool key Return
if wait_for 15 scan_shows "8690504012345" "Sütaş Yağlı Süt 1 L" "12,50 ₺"; then
  pass "price_decimals=2 shows 12,50 ₺"
else
  fail "price_decimals=2 shows 12,50 ₺ ($label_detail)"
fi
shown=$(date +%s%N)
calls_shown=$(calls)
type_keys 869   # a scan being typed: the reset leaves the field alone
placeholders() { shot "$work/idle.png" && labels_show "$work/idle.png" "Barkodu" "Ürün Adı.." "0 .TL"; }
if wait_for 10 placeholders; then
  waited=$(( ($(date +%s%N) - shown) / 1000000 ))
  # Seen at most one screenshot after the result came, so "not within the
  # first second" is as precise as this can say without flaking.
  check "idle_reset_s=2: the placeholders are back after ${waited} ms, nothing looked up" \
    '[ "$waited" -ge 1000 ] && [ "$(calls)" = "$calls_shown" ]'
else
  fail "idle_reset_s=2: the placeholders did not come back ($label_detail)"
fi
xdotool key BackSpace BackSpace BackSpace
type_keys 8690000000017
xdotool key Return
check "after the reset the next scan shows its product" \
  'wait_for 15 scan_shows "8690000000017" "Çaykur Rize Çayı 500 g" "89,90 ₺"' label_detail
click $((W - 34)) $((H - 34))
wait_exit || fail "[display]: the exit button"

# --- 9. the real on-screen keyboard ----------------------------------------------------
write_ini onboard
rm -f "$client/ip.snc"
start_checker || { fail "the window did not appear for the onboard run"; exit 1; }
wait_for 15 panel_ready || fail "the settings panel is not open at first start"
onboard_child() { onboard_pid=$(pgrep -P "$checker" -x onboard); [ -n "$onboard_pid" ]; }
sleep 0.3  # let the 25 ms keyboard check of the start-up focus pass; it must start nothing
if onboard_child; then fail "the keyboard came up without the address field"; fi
click 100 $((H - 34))
if wait_for 20 onboard_child; then pass "focus in the address field brings up onboard"; else fail "onboard did not start"; fi
kill -s TERM "$checker"
if wait_exit && [ "$code" = 0 ]; then pass "SIGTERM with onboard up ends the program (exit code 0)"
else fail "SIGTERM with onboard up (exit $code)"; fi
if [ -n "${onboard_pid:-}" ] && wait_for 15 bash -c "! kill -0 $onboard_pid 2>/dev/null"; then
  pass "onboard is gone after SIGTERM"
else
  fail "onboard left behind after SIGTERM"
fi

echo "$passes passed, $failures failed"
[ $failures = 0 ]
