#!/usr/bin/env bash
# The real program, run as an unprivileged user (the tests run as root, who
# may write anywhere), in folders where start-up cannot do its file work:
# it must report the error and exit 1 without ever showing its window.
# A third folder where all is well shows the harness itself works: there
# the program starts and keeps running until it is stopped.
set -u
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$bin" "$work/etikon"
chmod 755 "$work/etikon"
failures=0

run_as_nobody() { # folder, stderr file[, bound in seconds]
  (cd "$1" && timeout "${3:-20}" setpriv --reuid=nobody --regid=nogroup --clear-groups \
     env -i PATH=/usr/bin:/bin HOME="$1" QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 \
     XDG_RUNTIME_DIR="$1" "$work/etikon" 2>"$2" >/dev/null)
}

check() { # name, expected exit code, actual, stderr file, words the message must hold...
  local name=$1 want=$2 got=$3 err=$4
  shift 4
  local ok=1
  [ "$got" = "$want" ] || ok=0
  for w in "$@"; do grep -q -- "$w" "$err" || ok=0; done
  if [ $ok = 1 ]; then
    echo "PASS: $name"
  else
    echo "FAIL: $name (exit $got, wanted $want; stderr below)"
    cat "$err"
    failures=$((failures + 1))
  fi
}

# 1. The version stamp cannot be written: the folder is root's and read-only to others.
d1="$work/readonly"; mkdir "$d1"; chmod 755 "$d1"
run_as_nobody "$d1" "$work/err1"; code=$?
check "version stamp cannot be written" 1 $code "$work/err1" "verek.txt" "103" "Permission denied"
[ -e "$d1/verek.txt" ] && { echo "FAIL: verek.txt exists"; failures=$((failures + 1)); }

# 2. The address file exists but cannot be read.
d2="$work/unreadable"; mkdir "$d2"; chmod 777 "$d2"
printf '10.0.0.5\r\n' > "$d2/ip.snc"; chmod 000 "$d2/ip.snc"
run_as_nobody "$d2" "$work/err2"; code=$?
check "address file cannot be read" 1 $code "$work/err2" "ip.snc" "Permission denied"
[ "$(cat "$d2/verek.txt" 2>/dev/null)" = "202401" ] || { echo "FAIL: the stamp was not written before the address was read"; failures=$((failures + 1)); }

# 3. All is well: the program runs until the bound stops it (timeout's 124).
d3="$work/good"; mkdir "$d3"; chmod 777 "$d3"
run_as_nobody "$d3" "$work/err3" 4; code=$?
if [ $code = 124 ]; then echo "PASS: a good folder starts the program"; else
  echo "FAIL: a good folder ended the program with $code"; cat "$work/err3"; failures=$((failures + 1)); fi

echo "$((3 - failures)) passed, $failures failed"
[ $failures = 0 ]
