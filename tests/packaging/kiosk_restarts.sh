#!/usr/bin/env bash
# etikon-kiosk with a stand-in checker that ends as the table below says,
# one row per run: the kiosk starts it again after every end (exit status 0,
# an error, a crash), with a pause that doubles after errors and crashes,
# and stops after a staff exit (exit status 10) or its own SIGTERM. The
# stand-in records its folder, its arguments and its start times.
#
#   tests/packaging/kiosk_restarts.sh PATH/TO/etikon-kiosk
set -euo pipefail
kiosk=$1
work=$(mktemp -d /tmp/etikon-kiosk-test.XXXXXX)
# A failed run must not leave a stand-in behind (it would hold the test's output open).
trap 'pkill -KILL -f "$work/checker" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Sends SIGTERM to the kiosk PID and fails (named WHAT) unless it ends within 3 s.
stop_kiosk() {
  local pid=$1 what=$2
  kill -TERM "$pid"
  for _ in $(seq 60); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid"
  fail "$what: the kiosk is still running 3 s after SIGTERM"
}

# The stand-in: run N ends as the N-th word of $work/plan says
# (ok: exit 0, staff: exit 10, error: exit 1, crash: SIGSEGV, hang: wait
# for a signal).
cat >"$work/checker" <<'SH'
#!/bin/sh
n=$(($(wc -l <"$ETIKON_TEST_LOG") + 1))
echo "$(date +%s.%N) $(pwd) $*" >>"$ETIKON_TEST_LOG"
what=$(cut -d' ' -f"$n" "$ETIKON_TEST_PLAN")
case $what in
  ok) exit 0 ;;
  staff) exit 10 ;;
  error) exit 1 ;;
  crash) kill -SEGV $$ ;;
  hang) trap 'exit 0' TERM; while :; do sleep 0.05; done ;;
esac
exit 3
SH
chmod 755 "$work/checker"

# name | plan | runs expected | kiosk's exit status
cases=(
  "staff exit at once|staff|1|0"
  "exit without a PIN starts it again|ok ok staff|3|0"
  "error, crash, then the staff exit|error crash staff|3|0"
  "three errors in a row|error error error staff|4|0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name plan runs expected <<<"$row"
  folder=$work/folder-${RANDOM}
  log=$work/log-${RANDOM}
  : >"$log"
  echo "$plan" >"$work/plan"
  ETIKON_TEST_LOG=$log ETIKON_TEST_PLAN=$work/plan ETIKON_KIOSK_CHECKER=$work/checker \
    ETIKON_KIOSK_FIRST_DELAY=0.2 ETIKON_KIOSK_MAX_DELAY=0.4 DISPLAY= \
    timeout 30 "$kiosk" "$folder" 2>"$work/stderr" && status=0 || status=$?
  [ "$status" = "$expected" ] || fail "$name: the kiosk ended with $status, not $expected"
  [ "$(wc -l <"$log")" = "$runs" ] || fail "$name: $(wc -l <"$log") runs, not $runs"
  # Every run in the kiosk's folder, which it made.
  [ "$(cut -d' ' -f2 "$log" | sort -u)" = "$folder" ] || fail "$name: not run in $folder"
  # Every run in kiosk mode.
  [ "$(cut -d' ' -f3- "$log" | sort -u)" = "--kiosk" ] || fail "$name: not run with --kiosk"
  # The pauses: at least 0.2 s, then 0.4 s (doubled, at most the maximum),
  # back to 0.2 s after an exit with 0.
  awk -v name="$name" -v plan="$plan" 'BEGIN { split(plan, ends, " ") }
      NR > 1 { gap = $1 - prev; want = (NR == 2 || ends[NR - 1] == "ok") ? 0.2 : 0.4;
      if (gap < want) { printf "FAIL: %s: run %d came %.2f s after the last, before %.1f s\n",
      name, NR, gap, want; exit 1 } } { prev = $1 }' "$log" || exit 1
  if [ "$runs" -gt 1 ]; then
    grep -q 'starting it again in' "$work/stderr" || fail "$name: no word of the restart"
  fi
  echo "ok: $name"
done

# SIGTERM (a logout) ends the running checker and the kiosk, with status 0.
log=$work/log-term
: >"$log"
echo "hang" >"$work/plan"
ETIKON_TEST_LOG=$log ETIKON_TEST_PLAN=$work/plan ETIKON_KIOSK_CHECKER=$work/checker DISPLAY= \
  "$kiosk" "$work/folder-term" 2>/dev/null &
pid=$!
for _ in $(seq 100); do
  [ -s "$log" ] && break
  sleep 0.05
done
[ -s "$log" ] || fail "SIGTERM: the checker did not start"
stop_kiosk "$pid" SIGTERM
wait "$pid" && status=0 || status=$?
[ "$status" = 0 ] || fail "SIGTERM: the kiosk ended with $status"
[ "$(wc -l <"$log")" = 1 ] || fail "SIGTERM: the checker was started again"
pgrep -f "$work/checker" >/dev/null && fail "SIGTERM: the checker outlived the kiosk"
echo "ok: SIGTERM ends the checker and the kiosk"

# A SIGTERM at once, while the kiosk may still be starting the checker: no
# checker is left behind, whenever the signal lands.
for attempt in 1 2 3 4 5; do
  log=$work/log-early-$attempt
  : >"$log"
  ETIKON_TEST_LOG=$log ETIKON_TEST_PLAN=$work/plan ETIKON_KIOSK_CHECKER=$work/checker DISPLAY= \
    "$kiosk" "$work/folder-early" 2>/dev/null &
  pid=$!
  sleep "0.0$attempt"
  stop_kiosk "$pid" "early SIGTERM $attempt"
  wait "$pid" || true
  sleep 0.2
  pgrep -f "$work/checker" >/dev/null && fail "early SIGTERM $attempt: a checker was left running"
done
echo "ok: a SIGTERM while starting leaves no checker behind"
