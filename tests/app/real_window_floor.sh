#!/usr/bin/env bash
# The checker on the shop floor, in a real X server (Xvfb) of the given size
# under openbox, driven with xdotool and checked on screenshots:
#   1. long names and large prices fit: scanned, then read back from the
#      screenshot against the text drawn as the labels fit it
#      (etikon_render_text with the labels' floor and lines), and the
#      not-found texts and a short name drawn as ever;
#   2. (with "kiosk") etikon --kiosk with a staff PIN: the window covers the
#      whole screen without a frame, Alt+F4 and the window manager's close do
#      nothing, a wrong PIN at the exit button does nothing, the right one
#      ends it with the staff exit status 10;
#   3. (with "kiosk") a start-up error's box, then SIGTERM: the checker ends
#      with exit code 1 at the first signal.
# With ETIKON_SHOTS_DIR set, the screenshots are kept there.
#   tests/app/real_window_floor.sh ETIKON SERVER RENDER WIDTHxHEIGHT [kiosk]
set -u
etikon=$1
server=$2
render=$3
screen=$4
extra=${5:-}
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
wait_for() { # seconds, command...
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -ge "$limit" ] && return 1
    sleep 0.1
  done
}
keep() { [ -n "${ETIKON_SHOTS_DIR:-}" ] && mkdir -p "$ETIKON_SHOTS_DIR" && cp "$1" "$ETIKON_SHOTS_DIR/$2"; }

# --- the price server ---------------------------------------------------------------
long_name="Ülker Çikolatalı Gofret Fındıklı Ekstra Kremalı Aile Boyu Ekonomik Paket 36 G X 24 Adet Koli İçi Karışık Çeşitler Özel Seri Sınırlı Üretim Kampanyalı Ürün Mağazaya Özel Fiyat Geçerlilik Tarihi Stoklarla Sınırlıdır Son Kullanma Tarihi Ambalajın Üzerindedir"
cat > "$work/products.csv" <<CSV
ubarkod;uad;usonsatfiy;obrk2
8690504012345;Sütaş Yağlı Süt 1 L;12.50;
8698888888801;SÜTLÜ ÇİKOLATALI GOFRET FINDIKLI 36 G X 24 ADET;1234567.89;
8698888888802;Organik Tam Buğday Unu Kağıt Paket 5 kg Ekonomik Boy;19.99;
8698888888803;$long_name;7;
8698888888805;Kuruşluk;922337203685477.5807;
CSV
"$server" import --catalogue "sqlite:$work/catalogue.db" "$work/products.csv" >/dev/null || { fail "import"; exit 1; }
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$password" | "$server" adduser --users "$work/users" --iterations 1000 sysdba >/dev/null 2>&1 || { fail "adduser"; exit 1; }
# TLS as in a shop: the checker's etikon.ini below says nothing of it, so it
# requires TLS and pins this certificate on first use.
"$server" cert --cert "$work/server.crt" --key "$work/server.key" --names 127.0.0.1 >/dev/null || { fail "cert"; exit 1; }
"$server" serve --catalogue "sqlite:$work/catalogue.db" --users "$work/users" \
  --tls-cert "$work/server.crt" --tls-key "$work/server.key" \
  --listen 127.0.0.1:0 2>"$work/server.log" &
pids+=($!)
wait_for 15 grep -q 'listening on' "$work/server.log" || { fail "server did not start"; exit 1; }
port=$(grep -o 'listening on [0-9.]*:[0-9]*' "$work/server.log" | head -1 | sed 's/.*://')

# --- an X server of this size and openbox --------------------------------------------
n=120
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 "${screen}x24" -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
wait_for 15 xdpyinfo || { fail "Xvfb did not start"; exit 1; }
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
SW=${screen%x*}
SH=${screen#*x}

client="$work/client"
mkdir -p "$client"
write_ini() { # extra lines
  cat > "$client/etikon.ini" <<INI
[server]
user=sysdba
password=$password
port=$port
host=127.0.0.1
[keyboard]
command=no-keyboard-here
${1:-}
INI
  printf '127.0.0.1\r\n' > "$client/ip.snc"
}
shot() { import -display "$DISPLAY" -window root "$1" 2>/dev/null; }
# Starts the checker (arguments passed on); sets checker, wid and X Y W H.
start_checker() {
  (cd "$client" && exec env --default-signal=INT,TERM,HUP LANG=tr_TR.UTF-8 LC_ALL=tr_TR.UTF-8 \
     QT_QPA_PLATFORM=xcb "$etikon" "$@") >>"$work/etikon.log" 2>&1 &
  checker=$!
  pids+=($checker)
  wid=$(timeout 20 xdotool search --sync --onlyvisible --pid "$checker" --name 'Kalvio - Etikon' | head -1)
  [ -n "$wid" ] || return 1
  placed() {
    local info; info=$(xwininfo -id "$wid")
    X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    W=$(sed -n 's/.*Width: *//p' <<<"$info")
    H=$(sed -n 's/.*Height: *//p' <<<"$info")
    [ "$W" = "$SW" ] && [ "$H" -gt $((SH * 3 / 4)) ]
  }
  wait_for 15 placed
}
wait_exit() {
  local i
  for i in $(seq 100); do kill -0 "$checker" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$checker" 2>/dev/null; then code=running; return 1; fi
  wait "$checker"; code=$?
}
type_keys() { xdotool type --delay 15 "$1"; }

# Labels read back as in real_window.sh: the pixels of one colour in the
# result area, trimmed, against the expected text drawn and trimmed alike.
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
label_shows() { # shot colour pixel-size label-width text [floor lines]
  label_mask "$1" "$2" "$work/seen.png"
  QT_QPA_PLATFORM=xcb "$render" "$work/drawn0.png" "$3" "$4" "$5" ${6:+"$6" "$7"} 2>/dev/null || return 1
  convert "$work/drawn0.png" -colorspace gray -threshold 50% -trim +repage "$work/drawn.png"
  local wa ha wb hb
  read -r wa ha < <(identify -format '%w %h' "$work/seen.png")
  read -r wb hb < <(identify -format '%w %h' "$work/drawn.png")
  label_detail="$2 label ${wa}x$ha, \"$5\" drawn ${wb}x$hb"
  [ $(( wa - wb )) -le 2 ] && [ $(( wb - wa )) -le 2 ] && [ $(( ha - hb )) -le 2 ] && [ $(( hb - ha )) -le 2 ] || return 1
  # An edge pixel over a bright dot of the background can pass the colour
  # threshold where the drawn one on black does not: a seen picture one
  # pixel wider or higher is compared at each offset, and the best counts.
  local w=$(( wa > wb ? wa : wb )) h=$(( ha > hb ? ha : hb ))
  convert "$work/drawn.png" -background black -extent "${w}x$h" "$work/b.png"
  local differ=-1 ink dx dy d
  for dx in $(seq 0 $(( wa > wb ? wa - wb : 0 ))); do
    for dy in $(seq 0 $(( ha > hb ? ha - hb : 0 ))); do
      convert "$work/seen.png" -crop "$((wa - dx))x$((ha - dy))+$dx+$dy" +repage \
        -background black -extent "${w}x$h" "$work/a.png"
      d=$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1)
      if [ "$differ" -lt 0 ] || [ "$d" -lt "$differ" ]; then differ=$d; fi
    done
  done
  ink=$(convert "$work/b.png" -format '%[fx:round(mean*w*h)]' info:)
  label_detail="$label_detail, $differ of $ink pixels differ"
  [ "$ink" -gt 0 ] && [ $(( differ * 100 )) -lt $(( ink * 2 )) ]
}
# Barcode as ever; name and price fitted as the window fits them.
scan_shows() { # barcode name price
  shot "$work/scan.png" &&
    label_shows "$work/scan.png" yellow 40 $((W - 32)) "$1" &&
    label_shows "$work/scan.png" white 60 $((W - 16)) "$2" 40 2 &&
    label_shows "$work/scan.png" lime 150 $((W - 16)) "$3" 8 1
}

# --- 1. names and prices that fit ------------------------------------------------------
write_ini
start_checker || { fail "the window did not appear"; cat "$work/etikon.log"; exit 1; }
pass "the window opens maximised at $screen (${W}x$H)"
sleep 1
rows=(
  "8690504012345|Sütaş Yağlı Süt 1 L|12,5 ₺|short"
  "8698888888801|SÜTLÜ ÇİKOLATALI GOFRET FINDIKLI 36 G X 24 ADET|1234567,89 ₺|long"
  "8698888888802|Organik Tam Buğday Unu Kağıt Paket 5 kg Ekonomik Boy|19,99 ₺|organik"
  "8698888888803|$long_name|7 ₺|longest"
  "8698888888805|Kuruşluk|922337203685478 ₺|price"
  "8699999999999|Ürün Bulunamadı|0.-TL|notfound"
)
for row in "${rows[@]}"; do
  IFS='|' read -r barcode name price tag <<<"$row"
  shown_barcode=$barcode
  [ "$tag" = notfound ] && shown_barcode="Ürün Bulunamadı"
  type_keys "$barcode"
  xdotool key Return
  if wait_for 15 scan_shows "$shown_barcode" "$name" "$price"; then
    pass "$tag: \"${name:0:40}\" and \"$price\" read back as fitted"
  else
    fail "$tag: \"${name:0:40}\" and \"$price\" ($label_detail)"
  fi
  keep "$work/scan.png" "fit-$screen-$tag.png"
done

# Alt+F4 through the window manager closes the window without --kiosk, as
# ever (which also shows that the kiosk's Alt+F4 below is a real close request).
xdotool windowactivate --sync "$wid" 2>/dev/null
xdotool key alt+F4
if wait_exit && [ "$code" = 0 ]; then pass "without --kiosk Alt+F4 closes the checker (exit code 0)"
else fail "without --kiosk Alt+F4 (exit $code)"; kill -TERM "$checker" 2>/dev/null; fi

if [ "$extra" = kiosk ]; then
  # --- 2. the kiosk --------------------------------------------------------------------
  pin_line=$(printf '2468\n' | QT_QPA_PLATFORM=offscreen "$etikon" --hash-pin)
  write_ini $'[kiosk]\n'"$pin_line"
  start_checker --kiosk || { fail "the kiosk window did not appear"; cat "$work/etikon.log"; exit 1; }
  fullscreen() {
    local info; info=$(xwininfo -id "$wid")
    [ "$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")" = 0 ] &&
      [ "$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")" = 0 ] &&
      [ "$(sed -n 's/.*Height: *//p' <<<"$info")" = "$SH" ] &&
      xprop -id "$wid" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN
  }
  if wait_for 10 fullscreen; then pass "kiosk: full screen ${SW}x$SH at 0,0"; else fail "kiosk: not full screen ($(xwininfo -id "$wid" | grep -E 'Absolute|Width|Height' | tr -s ' ' | tr '\n' ' '))"; fi
  sleep 1
  shot "$work/kiosk.png"; keep "$work/kiosk.png" "kiosk-$screen.png"
  xdotool windowactivate --sync "$wid" 2>/dev/null
  xdotool key alt+F4   # openbox turns it into the window manager's close request
  sleep 1
  if kill -0 "$checker" 2>/dev/null && xdotool search --onlyvisible --pid "$checker" >/dev/null
  then pass "kiosk: Alt+F4 (the window manager's close) does nothing"
  else fail "kiosk: Alt+F4 closed it"; fi
  exit_button() { xdotool mousemove $((W - 34)) $((SH - 34)) click 1; }
  pad_open() { xdotool search --onlyvisible --pid "$checker" --name "PIN" >/dev/null; }
  exit_button
  if wait_for 10 pad_open; then pass "kiosk: the exit button asks for the PIN"; else fail "kiosk: no PIN pad"; fi
  sleep 0.5
  shot "$work/pad.png"; keep "$work/pad.png" "kiosk-pin-$screen.png"
  type_keys 1357; xdotool key Return
  sleep 1
  if kill -0 "$checker" 2>/dev/null; then pass "kiosk: a wrong PIN does nothing"; else fail "kiosk: a wrong PIN ended it"; fi
  type_keys 2468; xdotool key Return
  if wait_exit && [ "$code" = 10 ]; then pass "kiosk: the right PIN is a staff exit (status 10)"; else fail "kiosk: the right PIN (status $code)"; fi

  # --- 3. SIGTERM while the start-up error's box is up --------------------------------
  rm -rf "$client/ip.snc"; mkdir "$client/ip.snc"   # a folder: it cannot be read as a file
  (cd "$client" && exec env --default-signal=INT,TERM,HUP LANG=tr_TR.UTF-8 LC_ALL=tr_TR.UTF-8 \
     QT_QPA_PLATFORM=xcb "$etikon") >>"$work/etikon.log" 2>&1 &
  checker=$!
  pids+=($checker)
  box() { xdotool search --onlyvisible --pid "$checker" --name '^Etikon$' >/dev/null; }
  if wait_for 15 box; then
    pass "start-up error: its box is on screen"
    shot "$work/box.png"; keep "$work/box.png" "startup-error-$screen.png"
    kill -TERM "$checker"
    if wait_exit && [ "$code" = 1 ]; then pass "start-up error: SIGTERM ends it with exit code 1"
    else fail "start-up error: SIGTERM (exit $code)"; kill -KILL "$checker" 2>/dev/null; fi
  else
    fail "start-up error: no box"; cat "$work/etikon.log"
  fi
  grep -q 'ip.snc' "$work/etikon.log" || fail "start-up error: ip.snc not named on standard error"
fi

echo "$passes passed, $failures failed"
[ $failures = 0 ]
