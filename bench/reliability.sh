#!/usr/bin/env bash
# ./bench/reliability.sh [FUZZ_SECONDS]
#
# The figures of docs/reliability.md, from one run on this machine: builds
# (scripts/build.sh), makes a demo catalogue of 100,000 products and a users
# file with the real PBKDF2 iteration count, runs bench_load_fault in each
# scenario below and every fuzz target for FUZZ_SECONDS (default 120), and
# prints Markdown. Where scripts/pg-cluster.sh can start a private
# PostgreSQL cluster, the same products are also served from PostgreSQL,
# with the database's sessions ended and frozen under the terminals. Only
# loopback is used; every scenario is bounded in time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ETIKON_BUILD_DIR:-$root/build}
fuzz_seconds=${1:-120}
"$root/scripts/build.sh" >/dev/null
server=$build/server/etikon-server
tool=$build/bench/bench_load_fault

work=$(mktemp -d /tmp/etikon-reliability.XXXXXX)
# The cluster runs as the postgres user when this runs as root: it must reach DIR.
chmod 755 "$work"
pg_started=0
cleanup() {
  if [ "$pg_started" = 1 ]; then "$root/scripts/pg-cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
"$server" demo --catalogue "sqlite:$work/demo.db" --products 100000 2>/dev/null
printf 'reliability-secret\n' >"$work/password"
"$server" adduser --users "$work/users" sysdba <"$work/password" 2>/dev/null

scenario() {
  local title=$1
  shift
  echo "### $title"
  echo
  echo '```'
  echo "bench_load_fault $*"
  "$tool" --server "$server" --catalogue "$work/demo.db" --users "$work/users" --user sysdba \
          --password-file "$work/password" "$@" | grep -v '^server log:'
  echo '```'
  echo
  # The swap and import scenarios replace the catalogue: make it anew for the next one.
  "$server" demo --catalogue "sqlite:$work/demo.db" --products 100000 --force 2>/dev/null
}

echo "## Run of $(date -u +%Y-%m-%d) on $(nproc) cores ($(uname -m))"
echo
scenario "400 terminals log in at once, then a crash, a catalogue swap and a SIGTERM" \
  --terminals 400 --seconds 20 --kill-at 6 --swap-at 10 --term-at 14
scenario "import --replace of 100,000 products while 20 terminals look up" \
  --terminals 20 --seconds 30 --import-at 3
scenario "three imports --replace killed with SIGKILL part way while 20 terminals look up" \
  --terminals 20 --seconds 14 --kill-import-at 2
scenario "1,000 terminals log in at once" --terminals 1000 --seconds 10
scenario "50 terminals log in during a flood of 900 wrong passwords from one address" \
  --terminals 50 --flood-wrong 900 --terminals-after 2 --seconds 8
scenario "50 terminals log in while 1,000 silent sockets are held from one address" \
  --terminals 50 --flood-silent 1000 --terminals-after 2 --seconds 8
scenario "read-only mode: lookups while 4 clients send expensive statements" \
  --statements read-only --terminals 20 --expensive 4 --seconds 15
scenario "read-only mode: 40 clients ask for the whole table and never read" \
  --statements read-only --terminals 20 --slow-readers 40 --seconds 15
scenario "read-only mode: SIGTERM while expensive statements run (time limit 60 s)" \
  --statements read-only --query-timeout-ms 60000 --terminals 10 --expensive 4 --term-at 6 \
  --seconds 10

if conninfo=$("$root/scripts/pg-cluster.sh" start "$work/pg" 2>"$work/pg.log"); then
  pg_started=1
  "$server" demo --catalogue "postgresql:$conninfo" --products 100000 --force 2>/dev/null
  pg=(--serve "postgresql:$conninfo")
  scenario "PostgreSQL: 200 terminals while every database session of the server is ended six times" \
    "${pg[@]}" --terminals 200 --seconds 12 --pg-end-sessions-at 3
  scenario "PostgreSQL: 200 terminals while the server's database sessions hang for 3 s" \
    "${pg[@]}" --terminals 200 --seconds 12 --pg-freeze-at 3
  scenario "PostgreSQL: 400 terminals log in at once, then a crash and a SIGTERM" \
    "${pg[@]}" --terminals 400 --seconds 14 --kill-at 4 --term-at 8
else
  echo "### PostgreSQL: not run (no cluster could be started)"
  echo
  sed 's/^/    /' "$work/pg.log"
  echo
fi

echo "### Fuzz targets, $fuzz_seconds s each"
echo
echo '```'
"$root/tests/fuzz/run.sh" "$fuzz_seconds"
echo '```'
