#!/usr/bin/env bash
# The package check: builds both Debian packages from the build tree
# (scripts/package.sh), lints them, unpacks them into a scratch root
# (dpkg-deb -x; nothing is installed on this machine), runs the server
# package's postinst there (DPKG_ROOT), and walks docs/install.md with the
# installed programs: each command is taken from the installed guide
# (/usr/share/doc/etikon-server/install.md) and run with its paths moved
# under the scratch root, its users played by numeric ids:
#
#   1  the packages install (apt-get --simulate), lintian finds no error, no
#      systemctl call in a maintainer script and no program without a manual
#      page; the desktop entries are valid; every guide a shipped guide names
#      is shipped, and install.md holds no here-document; the units verify
#      clean, with exposure 1.4 (server) and 1.2 (import) or lower; postinst
#      makes the etikon user, the etikon-import group and /var/lib/etikon,
#      and enables nothing
#   2  the till's export: copied in by hand and imported as the etikon user,
#      then sent by the upload account (a member of etikon-import that can
#      write the import folder and nothing else) and imported by
#      etikon-import.service's ExecStart in the unit's sandbox
#   3  add the terminals' user (the password typed, as the guide reads it)
#   4  check, enable the service (systemctl --root), run its ExecStart line
#      as the etikon user in the unit's file-system sandbox (all read-only
#      but StateDirectory=, no homes; a mount namespace stands in for systemd)
#      on free loopback ports, and check again
#   5  statistics and the status page of the shipped server.ini: the page
#      and /metrics answer, the lookups are in the statistics file, the
#      week's report of the guide reads them; without StateDirectory= the
#      service cannot start (the sandbox is real)
#   6  the till PC: the checker's folder with the password typed there, a
#      lookup through the checker's client stack, and the kiosk running the
#      real checker (offscreen) in that folder, ended by SIGTERM
#   7  later changes: another user and a changed server.ini, taken by the
#      unit's ExecReload command (SIGHUP) while the server runs; a broken
#      server.ini refused
#
#   tests/packaging/check_packages.sh SOURCE_DIR BUILD_DIR VERSION
#
# A failing step prints what it ran and what came out, and the check exits 1.
# Run as root it switches users and sandboxes the units' commands; otherwise
# it runs them all as the caller, without a sandbox.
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
is_root() {
  [ "$(id -u)" -eq 0 ]
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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
# The maintainer scripts hand the units to deb-systemd-helper and
# deb-systemd-invoke, as debhelper's do.
grep 'maintainer-script-calls-systemctl' "$work/lintian.log" && fail "a maintainer script calls systemctl"
# Every program has its manual page (made by help2man at build time).
grep 'no-manual-page' "$work/lintian.log" && fail "a program has no manual page"
pass "lintian: no errors, no systemctl call in a maintainer script, a manual page for each program ($(grep -c '^W:' "$work/lintian.log" || true) warnings)"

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
  usr/share/etikon/etikon-kiosk.desktop usr/share/doc/etikon-server/install.md \
  usr/share/doc/etikon/install.md usr/share/man/man1/etikon-server.1.gz \
  usr/share/man/man1/etikon.1.gz usr/share/man/man1/etikon-lookup.1.gz \
  usr/share/man/man1/etikon-kiosk.1.gz; do
  [ -e "$root/$f" ] || fail "the packages hold no /$f"
done
dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./conffiles | grep -qx /etc/etikon/server.ini ||
  fail "/etc/etikon/server.ini is not a conffile"
desktop-file-validate "$root/usr/share/applications/etikon.desktop" \
  "$root/usr/share/etikon/etikon-kiosk.desktop" || fail "desktop entries"
pass "unpacked into a scratch root; conffile and desktop entries valid"

# The shipped guides: every guide or picture one of them names (NAME.md,
# docs/NAME.png) is shipped beside it. install.md's commands are pasted from
# the shipped copy, where an indented here-document never ends.
docs=$root/usr/share/doc/etikon-server
for doc in "$docs"/*.md; do
  for name in $(grep -oP '(?<![/\w.-])(docs/)?[\w-]+\.(md|png)\b' "$doc" | sed 's|^docs/||' | sort -u); do
    [ -f "$docs/$name" ] || fail "$(basename "$doc") names $name, which the package does not ship"
  done
done
grep -n '<<' "$docs/install.md" && fail "install.md holds a here-document"
cmp -s "$docs/install.md" "$root/usr/share/doc/etikon/install.md" || fail "the two packages ship different install.md"
pass "every guide the shipped guides name is shipped; install.md has no here-document"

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

# Exposure (10 x the figure systemd-analyze prints) no higher than today's.
for pair in etikon-server.service:14 etikon-import.service:12; do
  unit=${pair%:*}
  systemd-analyze security --offline=true --threshold="${pair#*:}" "$units/$unit" \
    >"$work/security.log" 2>&1 || { cat "$work/security.log"; fail "$unit: exposure over ${pair#*:}/10"; }
  pass "$unit: $(tail -n 1 "$work/security.log" | sed 's/.*: //')"
done

# The server package's postinst, on the scratch root: sysusers.d, tmpfiles.d
# and deb-systemd-helper, there.
touch "$root/etc/passwd" "$root/etc/group"
dpkg-deb --ctrl-tarfile "$server_deb" | tar -x -C "$work" ./postinst ./prerm ./postrm
# Runs a maintainer script of the server package as dpkg would on DPKG_ROOT:
# maintscript NAME ARGUMENTS...
maintscript() {
  local name=$1
  shift
  DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=etikon-server DPKG_MAINTSCRIPT_NAME=$name \
    sh "$work/$name" "$@"
}
maintscript postinst configure >"$work/postinst.log" 2>&1 ||
  { cat "$work/postinst.log"; fail "postinst configure (DPKG_ROOT)"; }
grep -q '^etikon:x:[0-9]*:[0-9]*:Etikon price server:/var/lib/etikon:/usr/sbin/nologin$' \
  "$root/etc/passwd" || fail "no etikon user from sysusers.d: $(cat "$root/etc/passwd")"
grep -q '^etikon-import:x:[0-9]*:etikon$' "$root/etc/group" ||
  fail "no etikon-import group holding etikon: $(cat "$root/etc/group")"
etikon_uid=$(awk -F: '$1 == "etikon" { print $3 }' "$root/etc/passwd")
etikon_gid=$(awk -F: '$1 == "etikon" { print $3 }' "$root/etc/group")
import_gid=$(awk -F: '$1 == "etikon-import" { print $3 }' "$root/etc/group")
state=$root/var/lib/etikon
[ "$(stat -c '%a %u %g' "$state")" = "750 $etikon_uid $etikon_gid" ] ||
  fail "/var/lib/etikon is $(stat -c '%a %u:%g' "$state"), not 0750 etikon:etikon"
[ "$(stat -c '%a %u %g' "$state/import")" = "2770 $etikon_uid $import_gid" ] ||
  fail "/var/lib/etikon/import is $(stat -c '%a %u:%g' "$state/import"), not 2770 etikon:etikon-import"
[ "$(stat -c '%a %u' "$root/etc/etikon/server.key")" = "600 $etikon_uid" ] ||
  fail "postinst made no TLS key /etc/etikon/server.key of etikon, 0600: $(cat "$work/postinst.log")"
[ -f "$root/etc/etikon/server.crt" ] || fail "postinst made no TLS certificate /etc/etikon/server.crt"
[ -z "$(find "$root/etc/systemd" -name '*etikon*' 2>/dev/null)" ] || fail "postinst enabled a unit"
[ -f "$root/var/lib/systemd/deb-systemd-helper-enabled/etikon-server.service.dsh-also" ] ||
  fail "deb-systemd-helper holds no state of etikon-server.service"
pass "postinst: the etikon user in the etikon-import group, /var/lib/etikon 0750 and its import folder 2770, a TLS key 0600 of etikon and its certificate; nothing enabled"

# The ACL that lets etikon-import through /var/lib/etikon names the group,
# which this machine's NSS cannot resolve for the scratch root: the same
# tmpfiles.d line, with the scratch root's number for the name.
if is_root; then
  conf=$root/usr/lib/tmpfiles.d/etikon-server.conf
  [ -f "$conf" ] || conf=$root/lib/tmpfiles.d/etikon-server.conf
  sed "s/group:etikon-import:/group:$import_gid:/" "$conf" >"$work/tmpfiles-numeric.conf"
  grep -q "^a+ */var/lib/etikon .*group:$import_gid:--x$" "$work/tmpfiles-numeric.conf" ||
    fail "tmpfiles.d has no ACL line for etikon-import on /var/lib/etikon"
  systemd-tmpfiles --root="$root" --create "$work/tmpfiles-numeric.conf" 2>"$work/tmpfiles.log" ||
    { cat "$work/tmpfiles.log"; fail "systemd-tmpfiles with the ACL"; }
  [ -s "$work/tmpfiles.log" ] && { cat "$work/tmpfiles.log"; fail "systemd-tmpfiles warned"; }
fi

# ---- the guide's commands ------------------------------------------------------------
guide=$docs/install.md
port=$(free_port)
status_port=$(free_port)
while [ "$status_port" = "$port" ]; do status_port=$(free_port); done
kiosk_home=$work/kasa
kasa_uid=4243
upload_uid=4244
export PATH=$root/usr/bin:$PATH
# The command of the guide that starts with $1 (continued lines joined),
# moved to the scratch root: its paths under it, its users by number
# (run_as_etikon, run_as_kasa), its addresses and ports to this check's.
guide_command() {
  GUIDE=$guide PREFIX=$1 STATE=$state ROOT=$root KIOSK_HOME=$kiosk_home WORK=$work \
    PORT=$port STATUS_PORT=$status_port ETIKON_UID=$etikon_uid IMPORT_GID=$import_gid \
    KASA_UID=$kasa_uid python3 - <<'PY'
import os, sys
e = os.environ
commands = []
continued = False
for line in open(e["GUIDE"], encoding="utf-8").read().split("\n"):
    if not line.startswith("    "):
        continued = False
        continue
    if continued:
        commands[-1] = commands[-1][:-1] + line.strip()
    else:
        commands.append(line.strip())
    continued = commands[-1].endswith("\\")
found = next((c for c in commands if c.startswith(e["PREFIX"])), None)
if found is None:
    sys.exit("install.md has no command starting with: " + e["PREFIX"])
if "needs a running systemd" in found:
    sys.exit("install.md marks this command as needing systemd: " + found)
for old, new in [
    ("runuser -u etikon --", "run_as_etikon"),
    ("runuser -u kasa --", "run_as_kasa"),
    ("-o etikon -g etikon-import", "-o @ETIKON_UID@ -g @IMPORT_GID@"),
    ("-o kasa -g kasa", "-o @KASA_UID@ -g @KASA_UID@"),
    ("chown kasa:kasa", "chown @KASA_UID@:@KASA_UID@"),
    ("/var/lib/etikon", "@STATE@"),
    ("/etc/etikon", "@ROOT@/etc/etikon"),
    ("/usr/share/etikon", "@ROOT@/usr/share/etikon"),
    ("/home/kasa", "@KIOSK_HOME@"),
    ("/root/", "@WORK@/"),
    ("192.168.1.10", "127.0.0.1"),
    ("port=211", "port=@PORT@"),
    ("127.0.0.1:8211", "127.0.0.1:@STATUS_PORT@"),
]:
    found = found.replace(old, new)
for key in ["STATE", "ROOT", "KIOSK_HOME", "WORK", "PORT", "STATUS_PORT", "ETIKON_UID",
            "IMPORT_GID", "KASA_UID"]:
    found = found.replace("@" + key + "@", e[key])
print(found)
PY
}
# Runs the guide's command starting with $1, its standard input from $2.
guide_run() {
  local command
  command=$(guide_command "$1") || fail "$command"
  echo "    \$ $command" >>"$work/guide.log"
  eval "$command" <<<"${2:-}"
}
# runuser -u etikon: the etikon user with its groups (etikon-import).
run_as_etikon() {
  if is_root; then
    setpriv --reuid="$etikon_uid" --regid="$etikon_gid" --groups="$import_gid" -- "$@"
  else
    "$@"
  fi
}
run_as_kasa() {
  if is_root; then
    setpriv --reuid="$kasa_uid" --regid="$kasa_uid" --clear-groups -- "$@"
  else
    "$@"
  fi
}
# A unit's ExecStart line, paths moved under the scratch root.
exec_start() {
  local line
  line=$(sed -n 's/^ExecStart=//p' "$units/$1")
  line=${line//\/var\/lib\/etikon/$state}
  echo "$root${line//\/etc\/etikon/$root/etc/etikon}"
}
# Runs a command as a unit's user in the unit's file-system sandbox, as far
# as it goes without systemd: a mount namespace where everything is
# read-only (ProtectSystem=strict) but the unit's StateDirectory= and
# ReadWritePaths= under the scratch root, and /home, /root hidden
# (ProtectHome=yes), with the unit's UMask=. It execs the namespace, setpriv and the command in turn,
# so a background one's $! is the command's pid: call it in a subshell only
# (with & or in $(...)).
sandboxed() {
  local unit=$1
  shift
  if ! is_root; then
    exec "$@"
  fi
  local writable=() dir
  for dir in $(sed -n 's/^StateDirectory=//p' "$units/$unit"); do writable+=("$root/var/lib/$dir"); done
  for dir in $(sed -n 's/^ReadWritePaths=//p' "$units/$unit"); do writable+=("$root${dir#-}"); done
  grep -qx 'ProtectSystem=strict' "$units/$unit" || fail "$unit is not ProtectSystem=strict"
  grep -qx 'ProtectHome=yes' "$units/$unit" || fail "$unit is not ProtectHome=yes"
  [ "$(sed -n 's/^User=//p' "$units/$unit")" = etikon ] || fail "$unit does not run as etikon"
  umask "$(sed -n 's/^UMask=//p' "$units/$unit")"
  exec unshare --mount --propagation private -- bash -c '
    set -e
    n=$1
    shift
    for ((i = 0; i < n; i++)); do mount --bind "$1" "$1"; shift; done
    mount -o remount,bind,ro /
    for home in /home /root /run/user; do
      if [ -d "$home" ]; then mount -t tmpfs -o ro,mode=000 tmpfs "$home"; fi
    done
    exec "$@"' sandbox "${#writable[@]}" "${writable[@]}" \
    setpriv --reuid="$etikon_uid" --regid="$etikon_gid" --groups="$import_gid" -- "$@"
}

sed -i -e "s|^listen=.*|listen=127.0.0.1:$port|" "$root/etc/etikon/server.ini"
ini=$root/etc/etikon/server.ini
grep -qx "status=127.0.0.1:8211" "$ini" || fail "the shipped server.ini has no status=127.0.0.1:8211"
grep -qx "stats=/var/lib/etikon/stats.db" "$ini" || fail "the shipped server.ini has no stats=/var/lib/etikon/stats.db"
grep -qx "tls=required" "$ini" || fail "the shipped server.ini does not require TLS"
sed -i -e "s|^status=127.0.0.1:8211$|status=127.0.0.1:$status_port|" -e "s|/var/lib/etikon|$state|g" \
  -e "s|=/etc/etikon/server\.|=$root/etc/etikon/server.|" "$ini"

# ---- 2. the till's export ------------------------------------------------------------
cd "$work"
cat >"$work/urunler.csv" <<'CSV'
ubarkod;uad;usonsatfiy;obrk2
8690000000019;Sütaş Yağlı Süt 1 L;34,90;
8690000000026;Çaykur Rize Çayı 1 kg;289,50;8690000000033
8690000000040;Ekmek;12,50;
CSV
guide_run 'install -o etikon -g etikon-import -m 0660 urunler.csv'
out=$(guide_run 'runuser -u etikon -- etikon-server import' 2>&1) || fail "import: $out"
[ "$out" = "imported 3 products into $state/catalogue.db (0 removed)" ] || fail "import said: $out"
pass "import of the till's export, copied in by hand: $out"

# The upload account: in etikon-import only; it sends the file under another
# name and renames it, as the guide's SFTP batch does, with a umask that
# leaves the file readable by the group alone.
as_upload() {
  if is_root; then
    setpriv --reuid="$upload_uid" --regid="$upload_uid" --groups="$import_gid" -- "$@"
  else
    "$@"
  fi
}
grep -q '^    put C:/Kasa/urunler.csv /var/lib/etikon/import/urunler.csv.part$' "$guide" &&
  grep -q '^    rename /var/lib/etikon/import/urunler.csv.part /var/lib/etikon/import/urunler.csv$' "$guide" ||
  fail "install.md has no SFTP batch sending urunler.csv.part and renaming it"
printf '8690000000057;Simit;10,00;\n' >>"$work/urunler.csv"
(umask 027 && as_upload cp "$work/urunler.csv" "$state/import/urunler.csv.part") ||
  fail "the upload account cannot write into /var/lib/etikon/import"
as_upload mv "$state/import/urunler.csv.part" "$state/import/urunler.csv" ||
  fail "the upload account cannot rename in /var/lib/etikon/import"
if is_root; then
  as_upload ls "$state" >/dev/null 2>&1 && fail "the upload account can list /var/lib/etikon"
  [ "$(stat -c '%a %g' "$state/import/urunler.csv")" = "640 $import_gid" ] ||
    fail "the sent file is $(stat -c '%a %g' "$state/import/urunler.csv"), not 0640 etikon-import"
fi
read -r -a command <<<"$(exec_start etikon-import.service)"
out=$(sandboxed etikon-import.service "${command[@]}" 2>&1) || fail "etikon-import.service's ExecStart: $out"
[ "$out" = "imported 4 products into $state/catalogue.db (3 removed)" ] || fail "the nightly import said: $out"
pass "the upload account writes the import folder only; the nightly import's command in its sandbox: $out"

# ---- 3. the terminals' user ------------------------------------------------------------
# A password holding what INI files and shells take specially.
password='kasa;parola "1" \x,#$'
guide_run 'read -rs -p '"'"'New password of sysdba' "$password" >/dev/null
out=$(guide_run 'printf '"'"'%s\n'"'"' "$PASSWORD" | runuser -u etikon -- etikon-server adduser' 2>&1) ||
  fail "adduser: $out"
guide_run 'unset PASSWORD'
[ "$(stat -c '%a %u' "$state/users")" = "600 $etikon_uid" ] || fail "the users file is not etikon's, 0600"
if is_root; then
  as_upload cat "$state/users" >/dev/null 2>&1 && fail "the upload account can read the users file"
fi
pass "adduser: $out"

# ---- 4. check, start -----------------------------------------------------------------
out=$(guide_run 'runuser -u etikon -- etikon-server check') || fail "check:"$'\n'"$out"
echo "$out" | sed 's/^/    /'
echo "$out" | grep -q "^ok    catalogue sqlite:$state/catalogue.db opens read-only: 4 products" ||
  fail "check did not report the catalogue"
pass "etikon-server check --config /etc/etikon/server.ini: all is well"

systemctl --root="$root" enable etikon-server.service >/dev/null 2>&1 || fail "systemctl enable"
[ -L "$root/etc/systemd/system/multi-user.target.wants/etikon-server.service" ] ||
  fail "systemctl --root enable made no link"
pass "systemctl enable etikon-server"

# Without its state directory the service cannot write its statistics file
# and must not start: the sandbox holds.
if is_root; then
  sed '/^StateDirectory=/d' "$units/etikon-server.service" >"$units/canary-state.service"
  read -r -a command <<<"$(exec_start etikon-server.service)"
  sandboxed canary-state.service "${command[@]}" 2>"$work/canary.log" &
  canary_pid=$!
  for _ in $(seq 100); do
    kill -0 "$canary_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$canary_pid" 2>/dev/null; then
    kill -TERM "$canary_pid"
    wait "$canary_pid" || true
    fail "the server started without StateDirectory="
  fi
  wait "$canary_pid" && fail "the server without StateDirectory= exited 0"
  out=$(cat "$work/canary.log")
  echo "$out" | grep -q "cannot use statistics file $state/stats.db" ||
    fail "the server without StateDirectory= said: $out"
  rm -f "$units/canary-state.service" "$state"/stats.db*
  pass "without StateDirectory= the sandboxed server refuses to start: $(echo "$out" | tail -n 1)"
fi

read -r -a command <<<"$(exec_start etikon-server.service)"
sandboxed etikon-server.service "${command[@]}" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the service's ExecStart"; }
  sleep 0.1
done
grep -q "listening on 127.0.0.1:$port" "$work/server.log" || { cat "$work/server.log"; fail "not listening"; }
pass "the service's command line, as etikon in the unit's sandbox, serves on 127.0.0.1:$port"
out=$(run_as_etikon etikon-server check --config "$ini") || fail "check with the server up: $out"
echo "$out" | grep -q "^ok    listen address 127.0.0.1:$port is served by a running price server" ||
  fail "check with the server up: $out"
# The fingerprint the guide has IT write down (step 4).
server_fingerprint=$(echo "$out" | sed -n 's/^ok    TLS required: certificate [^ ]*: \(SHA256:[0-9A-F:]*\),.*/\1/p')
[ -n "$server_fingerprint" ] || fail "check shows no TLS certificate: $out"
pass "check sees the running server and its TLS certificate $server_fingerprint"

# ---- 6. the till PC ------------------------------------------------------------------
folder=$kiosk_home/etikon
mkdir -p "$kiosk_home"
chmod 755 "$kiosk_home"
guide_run 'install -d -o kasa -g kasa -m 0700 /home/kasa/etikon'
guide_run 'read -rs -p '"'"'Password of sysdba' "$password" >/dev/null
guide_run 'install -o kasa -g kasa -m 0600 /dev/null /home/kasa/etikon/etikon.ini'
guide_run 'printf '"'"'[server]\nuser=sysdba'
guide_run 'unset PASSWORD'
guide_run 'printf '"'"'%s\r\n'"'"' 192.168.1.10 > /home/kasa/etikon/ip.snc'
guide_run 'chown kasa:kasa /home/kasa/etikon/ip.snc'
[ "$(stat -c '%a %u' "$folder/etikon.ini")" = "600 $kasa_uid" ] || fail "etikon.ini is not kasa's, 0600"
[ "$(cat "$folder/ip.snc")" = $'127.0.0.1\r' ] || fail "ip.snc holds: $(cat -A "$folder/ip.snc")"
# The fingerprint step: what the terminal sees is what check printed, and
# etikon.ini then trusts exactly that certificate.
out=$(guide_run 'cd /home/kasa/etikon && runuser -u kasa -- etikon-lookup --show-fingerprint' 2>&1) ||
  fail "etikon-lookup --show-fingerprint: $out"
echo "$out" | grep -qx "127.0.0.1:$port $server_fingerprint" ||
  fail "--show-fingerprint showed: $out (check showed $server_fingerprint)"
grep -q "^    printf 'fingerprint=%s\\\\n' 'SHA256:" "$guide" || fail "install.md writes no fingerprint= line"
printf 'fingerprint=%s\n' "$server_fingerprint" >>"$folder/etikon.ini"
pass "etikon-lookup --show-fingerprint shows the certificate check printed; etikon.ini trusts it"
out=$(guide_run 'cd /home/kasa/etikon && runuser -u kasa -- etikon-lookup 192.168.1.10' 2>&1) ||
  fail "etikon-lookup: $out"
echo "$out" | grep -q 'Sütaş Yağlı Süt 1 L' || fail "etikon-lookup found no product: $out"
out=$(cd "$folder" && run_as_kasa etikon-lookup 127.0.0.1 8690000000033 2>&1) ||
  fail "etikon-lookup: $out"
echo "$out" | grep -q 'Çaykur Rize Çayı 1 kg' && echo "$out" | grep -q '289' ||
  fail "etikon-lookup found no product: $out"
out=$(cd "$folder" && run_as_kasa etikon-lookup 127.0.0.1 8690000099999 2>&1) || true
pass "etikon-lookup, as kasa in the folder the guide made, logs in with the typed password and finds products"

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

# ---- 5. statistics, the status page, the week's report ------------------------------------
out=$(guide_run 'wget -qO- http://127.0.0.1:8211/metrics') || fail "the guide's /metrics command: $out"
echo "$out" | grep -qx 'etikon_lookups_total{result="found"} 2' ||
  fail "/metrics does not count the 2 lookups found: $out"
echo "$out" | grep -qx 'etikon_lookups_total{result="not_found"} 1' ||
  fail "/metrics does not count the lookup not found: $out"
wget -qO "$work/status.html" "http://127.0.0.1:$status_port/" || fail "the status page does not answer"
grep -q '8690000099999' "$work/status.html" || fail "the status page does not list the barcode not found"
pass "the status page and /metrics of the shipped server.ini answer on loopback"
# The statistics file is written at least once a second.
week='runuser -u etikon -- etikon-server report --stats /var/lib/etikon/stats.db --since "$(date -d '"'"'7 days ago'"'"' +%F)"'
for _ in $(seq 50); do
  out=$(guide_run "$week" 2>&1) || fail "the week's report: $out"
  echo "$out" | grep -q '8690000099999' && break
  sleep 0.1
done
echo "$out" | grep -q '8690000099999' || fail "the week's report does not list the barcode not found: $out"
[ "$(stat -c '%a %u' "$state/stats.db")" = "600 $etikon_uid" ] || fail "stats.db is not etikon's, 0600"
out=$(guide_run "$week --format csv --section not-found > /root/not-found.csv" 2>&1) ||
  fail "the guide's not-found.csv: $out"
grep -q '8690000099999' "$work/not-found.csv" || fail "the guide's not-found.csv: $(cat "$work/not-found.csv")"
pass "the statistics file is etikon's, 0600; the guide's week's report and not-found.csv list the barcode not found"

# ---- 7. later changes: systemctl reload's own command (SIGHUP) -----------------------
# A second user and two changed settings, one taken at once and one that
# needs a restart; the unit's ExecReload line with $MAINPID filled in.
out=$(printf '%s\n' 'kasa-parola-2' |
  run_as_etikon etikon-server adduser --users "$state/users" --iterations 1000 kasa2 2>&1) ||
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
cp "$folder/ip.snc" "$folder2/ip.snc"
chmod 600 "$folder2/etikon.ini"
out=$(cd "$folder2" && etikon-lookup 127.0.0.1 8690000000019 2>&1) ||
  fail "etikon-lookup as kasa2 after the reload: $out"
echo "$out" | grep -q 'Sütaş Yağlı Süt 1 L' || fail "etikon-lookup as kasa2 found nothing: $out"
pass "systemctl reload's command: the new user logs in, the new time limit is taken, query_threads waits for a restart"

printf 'query_timeout_ms=soon\n' >>"$ini"
reload_service
grep -q "reload refused: $ini line [0-9]*, \[server\] query_timeout_ms: --query-timeout-ms: \"soon\" is not a whole number" "$work/server.log" ||
  { cat "$work/server.log"; fail "the refused reload's line"; }
out=$(cd "$folder2" && etikon-lookup 127.0.0.1 8690000000019 2>&1) ||
  fail "etikon-lookup after a refused reload: $out"
pass "a reload of a broken server.ini is refused and the server goes on serving"

kill -TERM "$server_pid"
wait "$server_pid" || fail "the server did not stop cleanly on SIGTERM"
server_pid=
cd /
for p in etikon etikon-server; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$p was left installed"
  fi
done
pass "nothing installed on this machine"

# Removal and purge on the scratch root: the enablement link stays on remove
# (a reinstall enables the service again) and goes on purge; the shop's data
# stays.
maintscript prerm remove >"$work/prerm.log" 2>&1 || { cat "$work/prerm.log"; fail "prerm remove"; }
maintscript postrm remove >"$work/postrm.log" 2>&1 || { cat "$work/postrm.log"; fail "postrm remove"; }
[ -L "$root/etc/systemd/system/multi-user.target.wants/etikon-server.service" ] ||
  fail "postrm remove dropped the enablement link"
maintscript postrm purge >"$work/postrm.log" 2>&1 || { cat "$work/postrm.log"; fail "postrm purge"; }
[ -e "$root/etc/systemd/system/multi-user.target.wants/etikon-server.service" ] ||
  [ -L "$root/etc/systemd/system/multi-user.target.wants/etikon-server.service" ] &&
  fail "postrm purge left the enablement link"
[ -s "$state/catalogue.db" ] && [ -s "$state/users" ] || fail "purge removed the shop's data"
pass "prerm and postrm: remove keeps the enablement link, purge removes it, the data stays"
