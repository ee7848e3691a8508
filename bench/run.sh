#!/usr/bin/env bash
# ./bench/run.sh [--large | --huge]
#
# Builds the benchmarks (Release, in build-bench/), makes demo catalogues of
# 100,000 products (and 1,000,000 with --large or --huge) on SQLite and, when
# scripts/pg-cluster.sh is there, on a private PostgreSQL cluster, runs
# bench_lookup on each, bench_stats (statistics on against off) on the
# largest SQLite one, bench_scan_latency on the largest catalogue of each
# backend (under Xvfb when xvfb-run is there, so that the scan is timed until
# the frame is on the screen), bench_import (the tool against sqlite3's
# .import) on the largest one, and writes docs/performance.md. With --huge,
# a SQLite demo catalogue of 10,000,000 products beside the others, measured
# by bench_lookup alone (the other benchmarks stay on the 1,000,000 one).
# Each SQLite and PostgreSQL catalogue's size is measured with and without
# the search index. Asserts nothing about time; only loopback is used.
# BENCH_SECONDS (default 8) bounds each measurement; BENCH_DIFFERENTIAL
# (default 10000) is the number of barcodes of the differential check,
# BENCH_DIFFERENTIAL_PG (default 2000) of the one on PostgreSQL (whose plain
# statements read the whole table: about 0.1 s each at 1,000,000 products),
# BENCH_DIFFERENTIAL_HUGE (default 300) of the one at 10,000,000 products
# (SQLite's plain statement reads the whole file: about 0.6 s each).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ETIKON_BENCH_BUILD_DIR:-$root/build-bench}
seconds=${BENCH_SECONDS:-8}
differential=${BENCH_DIFFERENTIAL:-10000}
pg_differential=${BENCH_DIFFERENTIAL_PG:-2000}
huge_differential=${BENCH_DIFFERENTIAL_HUGE:-300}
sizes=(100000)
huge=
case "${1:-}" in
  --large) sizes=(100000 1000000) ;;
  --huge) sizes=(100000 1000000); huge=10000000 ;;
  "") ;;
  *) echo "usage: $0 [--large | --huge]" >&2; exit 2 ;;
esac

work=$(mktemp -d /tmp/etikon-bench.XXXXXX)
# The cluster runs as the postgres user when this runs as root: it must reach DIR.
chmod 755 "$work"
pgdir=$work/pg
pg_started=0
cleanup() {
  if [ "$pg_started" = 1 ]; then "$root/scripts/pg-cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

started=$(date +%s)
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
log() { echo "[bench $(( $(date +%s) - started ))s] $*" >&2; }

log "building (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; exit 1; }
cmake --build "$build" --target etikon-server bench_lookup bench_stats bench_tls bench_scan_latency bench_import >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log" >&2; exit 1; }
server=$build/server/etikon-server
lookup=$build/bench/bench_lookup

summary=$work/summary.txt
: >"$summary"
results=$work/results.md
: >"$results"
timings=$work/timings.md
: >"$timings"
sizes_md=$work/sizes.md
: >"$sizes_md"

# sqlite_sizes N DB: the file's size, and its size without the search index
# (a copy with the index's objects dropped and VACUUMed), in bytes, to the summary.
sqlite_sizes() {
  local n=$1 db=$2 bare=$work/bare-$1.db
  cp "$db" "$bare"
  sqlite3 "$bare" "DROP TRIGGER urunler_obrk2_ai; DROP TRIGGER urunler_obrk2_ad;
    DROP TRIGGER urunler_obrk2_au; DROP INDEX urunler_obrk2_long; DROP TABLE urunler_obrk2;
    DROP TABLE urunler_obrk2_pos; VACUUM;"
  echo "sqlite-$n.size.with $(stat -c %s "$db")" >>"$summary"
  echo "sqlite-$n.size.without $(stat -c %s "$bare")" >>"$summary"
  printf '| SQLite, %s products | %.1f MB | %.1f MB | %.2f |\n' "$n" \
    "$(awk -v b="$(stat -c %s "$db")" 'BEGIN { print b / 1e6 }')" \
    "$(awk -v b="$(stat -c %s "$bare")" 'BEGIN { print b / 1e6 }')" \
    "$(awk -v a="$(stat -c %s "$db")" -v b="$(stat -c %s "$bare")" 'BEGIN { print a / b }')" \
    >>"$sizes_md"
  rm -f "$bare"
}
# pg_sizes N: the database's size and the search index's share (the lexeme
# index, or an earlier catalogue's gram table with its index, and the
# partial index of long values).
pg_sizes() {
  local n=$1 with index
  psql "$conninfo" -qAtc "VACUUM ANALYZE" >/dev/null 2>&1 || true
  with=$(psql "$conninfo" -qAtc "SELECT pg_database_size(current_database())")
  index=$(psql "$conninfo" -qAtc "SELECT coalesce(pg_total_relation_size(to_regclass('urunler_obrk2')), 0) + coalesce(pg_relation_size(to_regclass('urunler_obrk2_gin')), 0) + pg_relation_size('urunler_obrk2_long')")
  echo "pg-$n.size.with $with" >>"$summary"
  echo "pg-$n.size.without $(( with - index ))" >>"$summary"
  printf '| PostgreSQL database, %s products | %.1f MB | %.1f MB | %.2f |\n' "$n" \
    "$(awk -v b="$with" 'BEGIN { print b / 1e6 }')" \
    "$(awk -v b="$(( with - index ))" 'BEGIN { print b / 1e6 }')" \
    "$(awk -v a="$with" -v b="$(( with - index ))" 'BEGIN { print a / b }')" >>"$sizes_md"
}

conninfo=
if [ -x "$root/scripts/pg-cluster.sh" ]; then
  log "starting a private PostgreSQL cluster"
  if conninfo=$("$root/scripts/pg-cluster.sh" start "$pgdir" 2>"$work/pg.log"); then
    pg_started=1
  else
    log "PostgreSQL cluster did not start; measuring SQLite only"
    cat "$work/pg.log" >&2
    conninfo=
  fi
fi

largest=${sizes[-1]}
for n in "${sizes[@]}"; do
  db=$work/demo-$n.db
  t0=$(date +%s.%N)
  log "SQLite demo catalogue, $n products"
  "$server" demo --catalogue "sqlite:$db" --products "$n" 2>/dev/null
  t1=$(date +%s.%N)
  printf '| SQLite demo catalogue, %s products | %.1f s (%s MB) |\n' "$n" "$(elapsed "$t0" "$t1")" \
    "$(( $(stat -c %s "$db") / 1000000 ))" >>"$timings"
  diff_args=()
  [ "$n" = "$largest" ] && diff_args=(--differential "$differential")
  sqlite_sizes "$n" "$db"
  log "bench_lookup on SQLite, $n products ${diff_args[*]:-}"
  t0=$(date +%s.%N)
  "$lookup" --sqlite "$db" --label "sqlite-$n" --summary "$summary" --seconds "$seconds" \
    "${diff_args[@]}" >>"$results"
  t1=$(date +%s.%N)
  printf '| bench_lookup, SQLite, %s products%s | %.0f s |\n' "$n" \
    "${diff_args[*]:+, with the differential check}" "$(elapsed "$t0" "$t1")" >>"$timings"
  if [ -n "$conninfo" ]; then
    t0=$(date +%s.%N)
    log "PostgreSQL demo catalogue, $n products"
    "$server" demo --catalogue "postgresql:$conninfo" --products "$n" --force 2>/dev/null
    t1=$(date +%s.%N)
    printf '| PostgreSQL demo catalogue, %s products | %.1f s |\n' "$n" "$(elapsed "$t0" "$t1")" \
      >>"$timings"
    pg_sizes "$n"
    pg_diff_args=()
    [ "$n" = "$largest" ] && pg_diff_args=(--differential "$pg_differential")
    log "bench_lookup on PostgreSQL, $n products ${pg_diff_args[*]:-}"
    t0=$(date +%s.%N)
    "$lookup" --sqlite "$db" --postgresql "$conninfo" --label "pg-$n" --summary "$summary" \
      --seconds "$seconds" "${pg_diff_args[@]}" >>"$results"
    t1=$(date +%s.%N)
    printf '| bench_lookup, PostgreSQL, %s products%s | %.0f s |\n' "$n" \
      "${pg_diff_args[*]:+, with the differential check}" "$(elapsed "$t0" "$t1")" >>"$timings"
  fi
  [ "$n" = "$largest" ] || rm -f "$db"
done

# 10,000,000 products on SQLite: the demo, its size, bench_lookup with the
# differential check; removed before the other benchmarks run.
if [ -n "$huge" ]; then
  db=$work/demo-$huge.db
  log "SQLite demo catalogue, $huge products"
  t0=$(date +%s.%N)
  "$server" demo --catalogue "sqlite:$db" --products "$huge" 2>/dev/null
  t1=$(date +%s.%N)
  echo "sqlite-$huge.demo.seconds $(elapsed "$t0" "$t1")" >>"$summary"
  printf '| SQLite demo catalogue, %s products | %.1f s (%s MB) |\n' "$huge" "$(elapsed "$t0" "$t1")" \
    "$(( $(stat -c %s "$db") / 1000000 ))" >>"$timings"
  sqlite_sizes "$huge" "$db"
  log "bench_lookup on SQLite, $huge products --differential $huge_differential"
  t0=$(date +%s.%N)
  "$lookup" --sqlite "$db" --label "sqlite-$huge" --summary "$summary" --seconds "$seconds" \
    --differential "$huge_differential" >>"$results"
  t1=$(date +%s.%N)
  printf '| bench_lookup, SQLite, %s products, with the differential check | %.0f s |\n' "$huge" \
    "$(elapsed "$t0" "$t1")" >>"$timings"
  rm -f "$db"
fi

stats_rounds=6
log "bench_stats on SQLite, $largest products, $stats_rounds rounds of $(( (seconds + 1) / 2 )) s each way"
t0=$(date +%s.%N)
"$build/bench/bench_stats" --sqlite "$work/demo-$largest.db" --label "sqlite-$largest" \
  --summary "$summary" --seconds "$(( (seconds + 1) / 2 ))" --rounds "$stats_rounds" \
  >"$work/stats.md" || log "bench_stats reported failed lookups"
t1=$(date +%s.%N)
printf '| bench_stats, SQLite, %s products, statistics on and off | %.0f s |\n' "$largest" \
  "$(elapsed "$t0" "$t1")" >>"$timings"

log "bench_tls on SQLite, $largest products"
t0=$(date +%s.%N)
"$build/bench/bench_tls" --sqlite "$work/demo-$largest.db" --summary "$summary" \
  --seconds "$seconds" >"$work/tls.md" || log "bench_tls failed"
t1=$(date +%s.%N)
printf '| bench_tls, SQLite, %s products, TLS against clear text | %.0f s |\n' "$largest" \
  "$(elapsed "$t0" "$t1")" >>"$timings"

# The window: scan to pixels on the largest catalogue of each backend, under
# a real X server when there is one.
scan_scans=1200
if command -v xvfb-run >/dev/null; then
  scan_run=(xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb)
  scan_where="under Xvfb (\`QT_QPA_PLATFORM=xcb\`), until the X server has drawn the frame"
else
  scan_run=(env QT_QPA_PLATFORM=offscreen)
  scan_where="offscreen (xvfb-run is not installed), until the frame is flushed"
fi
: >"$work/scan.md"
scan_backends=(sqlite)
[ -n "$conninfo" ] && scan_backends+=(pg)
for backend in "${scan_backends[@]}"; do
  pg_args=()
  [ "$backend" = pg ] && pg_args=(--postgresql "$conninfo")
  log "bench_scan_latency, $backend, $largest products, $scan_scans scans"
  t0=$(date +%s.%N)
  "${scan_run[@]}" "$build/bench/bench_scan_latency" --sqlite "$work/demo-$largest.db" \
    --scans "$scan_scans" --label "scan-$backend-$largest" --summary "$summary" "${pg_args[@]}" \
    >>"$work/scan.md" 2>>"$work/scan.log" || log "bench_scan_latency ($backend) reported scans that did not match"
  t1=$(date +%s.%N)
  printf '| bench_scan_latency, %s, %s products, %s scans | %.0f s |\n' "$backend" "$largest" \
    "$scan_scans" "$(elapsed "$t0" "$t1")" >>"$timings"
done

log "bench_import, $largest products"
t0=$(date +%s.%N)
"$build/bench/bench_import" --sqlite "$work/demo-$largest.db" --rounds 3 \
  --label "import-$largest" --summary "$summary" >"$work/import.md" ||
  log "bench_import failed or the two catalogues differ"
t1=$(date +%s.%N)
printf '| bench_import, %s products, 3 rounds each way | %.0f s |\n' "$largest" \
  "$(elapsed "$t0" "$t1")" >>"$timings"

# ---- the document ----
get() { awk -v k="$1" '$1 == k { v = $2 } END { print v }' "$summary"; }
# verdict VALUE OP LIMIT: "met" or "missed" ("not measured" without a value)
verdict() {
  [ -n "$1" ] || { echo "not measured"; return; }
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
    ok = (op == "<") ? v < t : (op == "<=") ? v <= t : v >= t
    print ok ? "met" : "**missed**" }'
}
fmt() { [ -n "$1" ] && printf '%.3f' "$1" || echo "—"; }

cpu=$(lscpu | awk -F: '/Model name/ { sub(/^ +/, "", $2); print $2; exit }')
mem=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
pgver=$( (/usr/lib/postgresql/15/bin/postgres --version || true) 2>/dev/null)
elapsed=$(( $(date +%s) - started ))

target_row() {  # label value op limit [unit]
  local unit=${5:+ $5}
  printf '| %s | %s%s | %s %s%s | %s |\n' "$1" "$(fmt "$2")" "$unit" "$3" "$4" "$unit" \
    "$(verdict "$2" "$3" "$4")"
}

{
  cat "$root/bench/performance-intro.md"
  echo
  echo "## This run"
  echo
  echo "Written by \`./bench/run.sh ${1:-}\` on $(date -u '+%Y-%m-%d %H:%M UTC') in ${elapsed} s," \
    "with BENCH_SECONDS=$seconds, BENCH_DIFFERENTIAL=$differential," \
    "BENCH_DIFFERENTIAL_PG=$pg_differential${huge:+ and BENCH_DIFFERENTIAL_HUGE=$huge_differential}."
  echo
  echo "| machine | |"
  echo "|---|---|"
  echo "| processors (\`nproc\`) | $(nproc) |"
  echo "| model name (\`lscpu\`) | ${cpu:-unknown} |"
  echo "| memory | $mem |"
  echo "| load average at the end | $(cut -d' ' -f1-3 /proc/loadavg) |"
  echo "| SQLite | $(pkg-config --modversion sqlite3) |"
  echo "| PostgreSQL | ${pgver:-not available} |"
  echo "| compiler | $(c++ --version | head -1) |"
  echo
  echo "Time taken by each step:"
  echo
  echo "| step | time |"
  echo "|---|---:|"
  cat "$timings"
  echo
  echo "## Targets"
  echo
  echo "Measured at the largest catalogue of this run ($largest products). A figure that"
  echo "falls short is reported as missed; see \"Reading the figures\" above for why."
  echo
  echo "| target | measured | limit | |"
  echo "|---|---:|---:|---|"
  target_row "SQLite, one client: median end to end" "$(get "sqlite-$largest.b.all.p50")" "<=" 0.18 ms
  target_row "SQLite, one client: p99 end to end" "$(get "sqlite-$largest.b.all.p99")" "<=" 0.5 ms
  target_row "PostgreSQL, one client: p99 end to end" "$(get "pg-$largest.b.all.p99")" "<" 8 ms
  target_row "PostgreSQL: median end to end / engine alone" "$(get "pg-$largest.ratio.all")" "<=" 1.15
  target_row "SQLite, 32 clients: server / engine throughput" "$(get "sqlite-$largest.c32.share")" ">=" 0.35
  target_row "PostgreSQL: engine alone, median" "$(get "pg-$largest.a.all.p50")" "<=" 0.3 ms
  target_row "PostgreSQL, 32 clients: server lookups per second" "$(get "pg-$largest.c32.server.rate")" ">=" 4000
  target_row "SQLite: rows differing from the plain statement (differential check)" "$(get "sqlite-$largest.diff.differing")" "<=" 0
  target_row "PostgreSQL: rows differing from the plain statement (differential check)" "$(get "pg-$largest.diff.differing")" "<=" 0
  target_row "SQLite, 32 clients: throughput with --stats and --status / without" "$(get "sqlite-$largest.stats.ratio")" ">=" 0.95
  target_row "window on SQLite, scan to pixels: p99" "$(get "scan-sqlite-$largest.p99")" "<=" 8 ms
  target_row "window on PostgreSQL, scan to pixels: p99" "$(get "scan-pg-$largest.p99")" "<=" 8 ms
  target_row "CSV import into a new SQLite catalogue / sqlite3 .import" "$(get "import-$largest.ratio")" "<=" 1.5
  ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) print a / b }'; }
  target_row "SQLite file with the search index / without" "$(ratio "$(get "sqlite-$largest.size.with")" "$(get "sqlite-$largest.size.without")")" "<=" 1.6
  target_row "PostgreSQL database with the search index / without" "$(ratio "$(get "pg-$largest.size.with")" "$(get "pg-$largest.size.without")")" "<=" 2.0
  target_row "PostgreSQL median end to end / SQLite median end to end" "$(ratio "$(get "pg-$largest.b.all.p50")" "$(get "sqlite-$largest.b.all.p50")")" "<=" 1.2
  target_row "SQLite, one client: TLS / clear text, median end to end" "$(ratio "$(get "tls.scan.tls.median_ms")" "$(get "tls.scan.clear.median_ms")")" "<=" 1.15
  target_row "SQLite, one client: TLS, p99 end to end" "$(get "tls.scan.tls.p99_ms")" "<=" 0.5 ms
  target_row "SQLite, 32 clients: TLS / clear text, lookups per second" "$(ratio "$(get "tls.c32.tls.per_s")" "$(get "tls.c32.clear.per_s")")" ">=" 0.8
  if [ -n "$huge" ]; then
    echo
    echo "At $huge products (SQLite; the ratio against the $largest-product catalogue of this run):"
    echo
    echo "| target | measured | limit | |"
    echo "|---|---:|---:|---|"
    target_row "SQLite, one client: median end to end, $huge / $largest" "$(ratio "$(get "sqlite-$huge.b.all.p50")" "$(get "sqlite-$largest.b.all.p50")")" "<=" 1.3
    target_row "SQLite, one client: median end to end / the floor (point lookup and two loopback round trips)" "$(get "sqlite-$huge.floor.ratio")" "<=" 2.0
    target_row "SQLite, one client: p99 end to end" "$(get "sqlite-$huge.b.all.p99")" "<=" 0.5 ms
    target_row "SQLite: rows differing from the plain statement (differential check)" "$(get "sqlite-$huge.diff.differing")" "<=" 0
    target_row "SQLite demo catalogue of $huge products" "$(get "sqlite-$huge.demo.seconds")" "<=" 60 s
  fi
  echo
  echo "Catalogue sizes, with the search index and without it (SQLite: a copy with the"
  echo "index's objects dropped and VACUUMed; PostgreSQL: the database less the search"
  echo "index (the GIN index, or an earlier catalogue's gram table and its index) and"
  echo "the partial index, after VACUUM):"
  echo
  echo "| catalogue | with | without | ratio |"
  echo "|---|---:|---:|---:|"
  cat "$sizes_md"
  echo
  echo "Plain statement against the rewrite, SQLite, engine alone, median of all kinds:"
  echo
  echo "| products | plain statement, ms | served from the indexes, ms | gain |"
  echo "|---:|---:|---:|---:|"
  for n in "${sizes[@]}" $huge; do
    plain=$(awk -v n="$n" '$1 ~ "^sqlite-" n ".plain.(main|second|miss).p50$" { s += $2; c++ } END { if (c) printf "%.3f", s / c }' "$summary")
    indexed=$(get "sqlite-$n.a.all.p50")
    gain=$(awk -v p="$plain" -v i="$indexed" 'BEGIN { if (i > 0 && p > 0) printf "%.0f×", p / i }')
    echo "| $n | ${plain:-—} | $(fmt "$indexed") | ${gain:-—} |"
  done
  echo
  echo "## Results"
  echo
  cat "$results"
  echo "### Statistics and status page on and off"
  echo
  echo "\`bench_stats\`: two servers on the SQLite catalogue of $largest products, one"
  echo "plain and one with \`--stats\` and \`--status\`, measured in turn."
  echo
  cat "$work/stats.md"
  echo "### TLS against clear text"
  echo
  echo "\`bench_tls\`: one server with \`--tls optional\` on the SQLite catalogue of"
  echo "$largest products, so that TLS and clear-text connections meet the same server"
  echo "threads; one TLS connection (the checker trusting the fingerprint) and one in"
  echo "clear text look up the same barcodes in rounds of 20, the side that goes first"
  echo "taking turns. The 1,000 log-ins come from 250 loopback addresses, every"
  echo "handshake made by this one process too."
  echo
  cat "$work/tls.md"
  echo "### The window: scan to pixels"
  echo
  echo "\`bench_scan_latency\`: the real window against the real server on the catalogue"
  echo "of $largest products, from the Enter key in the barcode field, $scan_where."
  echo
  cat "$work/scan.md"
  echo "### Importing a product file"
  echo
  echo "\`bench_import\`: a file of every product of the $largest-product demo catalogue"
  echo "imported into a new SQLite catalogue by \`etikon-server import\`, beside SQLite's"
  echo "own shell doing the same with \`.import\` (see above), in turn."
  echo
  cat "$work/import.md"
} >"$root/docs/performance.md"
log "wrote docs/performance.md"
