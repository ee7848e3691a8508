#!/usr/bin/env bash
# The package check: builds both Debian packages from the build tree
# (scripts/package.sh), lints them, unpacks them into a scratch root
# (dpkg-deb -x; nothing is installed on this machine), and walks
# docs/install.md there with the installed programs, its paths moved under
# the scratch root:
#
#   1  the packages install (apt-get --simulate) and lintian finds no error;
#      the desktop entries are valid; the units verify clean and the server's
#      exposure is 2.0 or lower; sysusers.d and tmpfiles.d make the etikon user
#      and /var/lib/etikon
#   2  import the till's CSV export (decimal commas) as the etikon user
#   3  add the terminals' user
#   4  check, enable the service (systemctl --root), run its ExecStart line
#      (as an unprivileged user, on a free loopback port) and check again
#   5  the till PC: the checker's folder, a lookup through the checker's client
#      stack, and the kiosk running the real checker (offscreen) in that
#      folder, ended by SIGTERM
#   6  later changes: another user and a changed server.ini, taken by the
#      unit's ExecReload command (SIGHUP) while the server runs; a broken
#      server.ini refused
#
#   tests/packaging/check_packages.sh SOURCE_DIR BUILD_DIR VERSION
#
# A failing step prints what it ran and what came out, and the check exits 1.
set -euo pipefail

src=$1
build=$2
version=$3

work=$(mktemp -d /tmp/etikon-package-check.XXXXXX)
server_pid=
kiosk_pid=
cleanup() {
  for pid in $kiosk_pid $server_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() {
  echo "ok: $*"
}
# Runs a command as an unprivileged user when this check runs as root (as the
# service would run), else as the caller. setpriv execs the command itself,
# so a background one's $! is the command's own pid.
as_user() {
  local user=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups -- "$@"
  else
    "$@"
  fi
}
as_user_prefix() {
  if [ "$(id -u)" -eq 0 ]; then
    echo setpriv --reuid="$1" --regid="$(id -g "$1")" --clear-groups --
  fi
}

for p in etikon etikon-server; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$p is installed on this machine already; the check works on a scratch root only"
  fi
done

# ---- 1. the packages ------------------------------------------------------------
dist=$work/dist
ETIKON_BUILD_DIR=$build "$src/scripts/package.sh" --no-build "$dist" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; fail "scripts/package.sh"; }
server_deb=$dist/etikon-server_${version}_$(dpkg --print-architecture).deb
checker_deb=$dist/etikon_${version}_$(dpkg --print-architecture).deb
[ -f "$server_deb" ] && [ -f "$checker_deb" ] || { ls -l "$dist"; fail "package names"; }
for deb in "$server_deb" "$checker_deb"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version is not $version"
  dpkg-deb -f "$deb" Depends | grep -q 'libqt6core6' || fail "$deb: no shared-library dependencies"
done
pass "two packages of version $version with shared-library dependencies"

lintian --fail-on error --no-tag-display-limit "$server_deb" "$checker_deb" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports errors"; }
grep -q '^E:' "$work/lintian.log" && { cat "$work/lintian.log"; fail "lintian reports errors"; }
pass "lintian: no errors ($(grep -c '^W:' "$work/lintian.log" || true) warnings)"

# The dependencies resolve on this system (simulated: nothing is installed).
apt-get install --simulate --no-install-recommends "$server_deb" "$checker_deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get --simulate install"; }
pass "apt-get --simulate installs both packages"

root=$work/root
mkdir -p "$root"
chmod 755 "$work" "$root"
dpkg-deb -x "$server_deb" "$root"
dpkg-deb -x "$checker_deb" "$root"
for f in usr/bin/etikon usr/bin/etikon-lookup usr/bin/etikon-kiosk usr/bin/etikon-server \
  etc/etikon/server.ini lib/systemd/system/etikon-server.service \
  usr/share/etikon/etikon-kiosk.desktop usr/share/doc/etikon-server/install.md; do
  [ -e "$root/$f" ] || fail "the packages hold no /$f"
done
dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./conffiles | grep -qx /etc/etikon/server.ini ||
  fail "/etc/etikon/server.ini is not a conffile"
desktop-file-validate "$root/usr/share/applications/etikon.desktop" \
  "$root/usr/share/etikon/etikon-kiosk.desktop" || fail "desktop entries"
pass "unpacked into a scratch root; conffile and desktop entries valid"

out=$("$root/usr/bin/etikon-server" --version)
[ "$out" = "etikon-server $version" ] || fail "etikon-server --version said \"$out\""
pass "installed etikon-server --version: $out"

# Units: verified against the scratch root, which also gets the system's own
# units (targets) and /bin/kill that they refer to.
units=$root/lib/systemd/system
cp -an /lib/systemd/system/. "$units/"
mkdir -p "$root/bin"
cp /bin/kill "$root/bin/kill"
verify() {
  (cd "$units" && systemd-analyze verify --root="$root" "$@" 2>&1)
}
out=$(verify etikon-server.service etikon-import.service etikon-import.timer) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify is not clean: $out"
# The canaries: a bad value and a missing program must be seen.
sed 's/^ProtectSystem=strict$/ProtectSystem=strictly/' "$units/etikon-server.service" \
  >"$units/canary-value.service"
sed 's|^ExecStart=/usr/bin/etikon-server |ExecStart=/usr/bin/etikon-servr |' \
  "$units/etikon-server.service" >"$units/canary-program.service"
for canary in canary-value canary-program; do
  out=$(verify "$canary.service") && [ -z "$out" ] && fail "verify did not see $canary"
  rm -f "$units/$canary.service"
done
pass "systemd-analyze verify: the three units are clean (and the canaries are caught)"

for unit in etikon-server.service etikon-import.service; do
  systemd-analyze security --offline=true --threshold=20 "$units/$unit" >"$work/security.log" 2>&1 ||
    { cat "$work/security.log"; fail "$unit: exposure over 2.0"; }
  pass "$unit: $(tail -n 1 "$work/security.log" | sed 's/.*: //')"
done

touch "$root/etc/passwd" "$root/etc/group"
systemd-sysusers --root="$root" etikon-server.conf >/dev/null 2>&1 || fail "systemd-sysusers"
grep -q '^etikon:x:[0-9]*:[0-9]*:Etikon price server:/var/lib/etikon:/usr/sbin/nologin$' \
  "$root/etc/passwd" || fail "no etikon user from sysusers.d: $(cat "$root/etc/passwd")"
systemd-tmpfiles --root="$root" --create etikon-server.conf || fail "systemd-tmpfiles"
[ "$(stat -c %a "$root/var/lib/etikon")" = 750 ] || fail "/var/lib/etikon is not 0750"
[ -d "$root/var/lib/etikon/import" ] || fail "no /var/lib/etikon/import"
pass "sysusers.d: the etikon user; tmpfiles.d: /var/lib/etikon 0750"

# ---- 2-4. the server, as docs/install.md sets it up ------------------------------------
# The etikon user of the scratch root does not exist on this machine: its
# part is played by "nobody", which owns the scratch /var/lib/etikon.
state=$root/var/lib/etikon
service_user=nobody
[ "$(id -u)" -eq 0 ] && chown -R "$service_user:" "$state"
server=$root/usr/bin/etikon-server
ini=$root/etc/etikon/server.ini
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 30000)))
sed -i -e "s|/var/lib/etikon|$state|g" -e "s|^listen=.*|listen=127.0.0.1:$port|" "$ini"

cat >"$work/urunler.csv" <<'CSV'
ubarkod;uad;usonsatfiy;obrk2
8690000000019;Sütaş Yağlı Süt 1 L;34,90;
8690000000026;Çaykur Rize Çayı 1 kg;289,50;8690000000033
8690000000040;Ekmek;12,50;
CSV
install -m 0644 "$work/urunler.csv" "$state/import/urunler.csv"
out=$(as_user "$service_user" "$server" import --catalogue "sqlite:$state/catalogue.db" \
  "$state/import/urunler.csv" --replace 2>&1) || fail "import: $out"
[ "$out" = "imported 3 products into $state/catalogue.db (0 removed)" ] || fail "import said: $out"
pass "import of the till's export: $out"

out=$(printf '%s\n' 'kasa-parola-1' |
  as_user "$service_user" "$server" adduser --users "$state/users" --iterations 1000 sysdba 2>&1) ||
  fail "adduser: $out"
pass "adduser: $out"

out=$(as_user "$service_user" "$server" check --config "$ini") || fail "check:"$'\n'"$out"
echo "$out" | sed 's/^/    /'
echo "$out" | grep -q "^ok    catalogue sqlite:$state/catalogue.db opens read-only: 3 products" ||
  fail "check did not report the catalogue"
pass "etikon-server check --config /etc/etikon/server.ini: all is well"

systemctl --root="$root" enable etikon-server.service >/dev/null 2>&1 || fail "systemctl enable"
[ -L "$root/etc/systemd/system/multi-user.target.wants/etikon-server.service" ] ||
  fail "systemctl --root enable made no link"
pass "systemctl enable etikon-server"

# The service's own command line, from the unit.
exec_start=$(sed -n 's/^ExecStart=//p' "$units/etikon-server.service")
read -r -a command <<<"${exec_start//\/etc\/etikon/$root/etc/etikon}"
command[0]=$root${command[0]}
read -r -a prefix <<<"$(as_user_prefix "$service_user")"
"${prefix[@]}" "${command[@]}" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the service's ExecStart"; }
  sleep 0.1
done
grep -q "listening on 127.0.0.1:$port" "$work/server.log" || { cat "$work/server.log"; fail "not listening"; }
pass "the service's command line serves on 127.0.0.1:$port"
out=$(as_user "$service_user" "$server" check --config "$ini") || fail "check with the server up: $out"
echo "$out" | grep -q "^ok    listen address 127.0.0.1:$port is served by a running price server" ||
  fail "check with the server up: $out"
pass "check sees the running server"

# ---- 5. the till PC ------------------------------------------------------------------
kiosk_home=$work/kasa
folder=$kiosk_home/etikon
mkdir -p "$folder"
cat >"$folder/etikon.ini" <<INI
[server]
user=sysdba
password=kasa-parola-1
port=$port
connect_timeout_ms=5000
reply_timeout_ms=15000
INI
printf '127.0.0.1\r\n' >"$folder/ip.snc"
chmod 600 "$folder/etikon.ini"
out=$(cd "$folder" && "$root/usr/bin/etikon-lookup" 127.0.0.1 8690000000033 2>&1) ||
  fail "etikon-lookup: $out"
echo "$out" | grep -q 'Çaykur Rize Çayı 1 kg' && echo "$out" | grep -q '289' ||
  fail "etikon-lookup found no product: $out"
pass "etikon-lookup from the checker's folder finds the product by its second barcode"

# The kiosk runs the installed checker (offscreen) in its folder until SIGTERM.
HOME=$kiosk_home QT_QPA_PLATFORM=offscreen ETIKON_KIOSK_CHECKER=$root/usr/bin/etikon \
  ETIKON_KIOSK_DIR="$folder" "$root/usr/bin/etikon-kiosk" >"$work/kiosk.log" 2>&1 &
kiosk_pid=$!
# The checker writes its version stamp, verek.txt, into its folder at start.
for _ in $(seq 100); do
  [ -s "$folder/verek.txt" ] && break
  kill -0 "$kiosk_pid" 2>/dev/null || { cat "$work/kiosk.log"; fail "etikon-kiosk ended"; }
  sleep 0.1
done
[ -s "$folder/verek.txt" ] || { cat "$work/kiosk.log"; fail "the kiosk's checker did not start in $folder"; }
sleep 1
kill -0 "$kiosk_pid" 2>/dev/null || { cat "$work/kiosk.log"; fail "etikon-kiosk ended by itself"; }
kill -TERM "$kiosk_pid"
for _ in $(seq 50); do
  kill -0 "$kiosk_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$kiosk_pid" 2>/dev/null; then
  ps -o pid,ppid,stat,args --ppid "$kiosk_pid" -p "$kiosk_pid" >&2 || true
  cat "$work/kiosk.log" >&2
  fail "etikon-kiosk did not end within 5 s of SIGTERM"
fi
wait "$kiosk_pid" && status=0 || status=$?
kiosk_pid=
[ "$status" -eq 0 ] || { cat "$work/kiosk.log"; fail "etikon-kiosk ended with $status"; }
pgrep -f "$root/usr/bin/etikon\$" >/dev/null && fail "the checker outlived its kiosk"
pass "etikon-kiosk ran the checker in its folder; SIGTERM ended both"

# ---- 6. later changes: systemctl reload's own command (SIGHUP) -----------------------
# A second user and two changed settings, one taken at once and one that
# needs a restart; the unit's ExecReload line with $MAINPID filled in.
out=$(printf '%s\n' 'kasa-parola-2' |
  as_user "$service_user" "$server" adduser --users "$state/users" --iterations 1000 kasa2 2>&1) ||
  fail "adduser kasa2: $out"
sed -i -e 's/^query_timeout_ms=5000$/query_timeout_ms=4000/' -e 's/^;query_threads=4$/query_threads=2/' "$ini"
grep -q '^query_threads=2$' "$ini" || fail "server.ini has no ;query_threads=4 line to change"
exec_reload=$(sed -n 's/^ExecReload=//p' "$units/etikon-server.service")
[ -n "$exec_reload" ] || fail "the unit has no ExecReload line"
reload_service() {
  local before
  before=$(grep -c -e 'reloaded configuration' -e 'reload refused' "$work/server.log" || true)
  read -r -a reload <<<"${exec_reload//\$MAINPID/$server_pid}"
  "${reload[@]}" || fail "ExecReload: ${reload[*]}"
  for _ in $(seq 100); do
    [ "$(grep -c -e 'reloaded configuration' -e 'reload refused' "$work/server.log" || true)" -gt "$before" ] &&
      return 0
    sleep 0.1
  done
  cat "$work/server.log"
  fail "no reload logged after ${reload[*]}"
}
reload_service
grep -q "reloaded configuration from $ini: query-timeout-ms 5000 -> 4000; users file $state/users read again (2 users)" \
  "$work/server.log" || { cat "$work/server.log"; fail "the reload's line"; }
grep -q '^[0-9T:.-]* query-threads: changed in the file; takes effect at the next start$' "$work/server.log" ||
  { cat "$work/server.log"; fail "the reload did not name query-threads"; }
folder2=$work/kasa2
mkdir -p "$folder2"
sed -e 's/^user=.*/user=kasa2/' -e 's/^password=.*/password=kasa-parola-2/' "$folder/etikon.ini" >"$folder2/etikon.ini"
chmod 600 "$folder2/etikon.ini"
out=$(cd "$folder2" && "$root/usr/bin/etikon-lookup" 127.0.0.1 8690000000019 2>&1) ||
  fail "etikon-lookup as kasa2 after the reload: $out"
echo "$out" | grep -q 'Sütaş Yağlı Süt 1 L' || fail "etikon-lookup as kasa2 found nothing: $out"
pass "systemctl reload's command: the new user logs in, the new time limit is taken, query_threads waits for a restart"

printf 'query_timeout_ms=soon\n' >>"$ini"
reload_service
grep -q "reload refused: $ini: --query-timeout-ms: \"soon\" is not a whole number" "$work/server.log" ||
  { cat "$work/server.log"; fail "the refused reload's line"; }
out=$(cd "$folder2" && "$root/usr/bin/etikon-lookup" 127.0.0.1 8690000000019 2>&1) ||
  fail "etikon-lookup after a refused reload: $out"
pass "a reload of a broken server.ini is refused and the server goes on serving"

kill -TERM "$server_pid"
wait "$server_pid" || fail "the server did not stop cleanly on SIGTERM"
server_pid=
for p in etikon etikon-server; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$p was left installed"
  fi
done
pass "nothing installed on this machine"
