#!/usr/bin/env bash
# The main job: installs what is missing, builds, makes a demo catalogue when
# there is none, starts a local price server on it, and starts the price
# checker against it. Closing the checker stops the server.
#
#   ./run.sh [FOLDER]
#
# FOLDER (default: run/) is the checker's world: its etikon.ini, ip.snc and
# verek.txt live there, the catalogue and the server's users file too. A new
# folder starts like a new terminal: the settings panel asks for the price
# server's address (type 127.0.0.1 for the local one).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
# Only what the demo needs, and only the three programs it runs: ./test.sh
# installs and builds the rest (tests, benchmarks, fuzzers) in the same
# build folder.
"$root/scripts/install-deps.sh" --for run
build=${ETIKON_BUILD_DIR:-$root/build}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target etikon etikon-server etikon-lookup
server="$build/server/etikon-server"
checker="$build/app/etikon"
lookup="$build/tools/etikon-lookup"

folder=$(mkdir -p "${1:-$root/run}" && cd "${1:-$root/run}" && pwd)
catalogue="$folder/catalogue.db"
users="$folder/users"
products=${ETIKON_DEMO_PRODUCTS:-100000}

if [ ! -f "$catalogue" ]; then
  echo "Making a demo catalogue of $products products in $catalogue ..."
  "$server" demo --catalogue "sqlite:$catalogue" --products "$products" 2>"$folder/demo.txt"
  cat "$folder/demo.txt"
fi

# The checker's log-in: a random password made once, kept in the folder's
# etikon.ini (readable by its owner only) and, hashed, in the users file.
ini="$folder/etikon.ini"
if [ ! -f "$ini" ] || ! grep -q '^password=.' "$ini"; then
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s\n' "$password" | "$server" adduser --users "$users" sysdba
  umask 077
  cat > "$ini" <<INI
[server]
user=sysdba
password=$password
port=211
host=127.0.0.1
connect_timeout_ms=5000
reply_timeout_ms=15000
[keyboard]
command=onboard
INI
fi

log="$folder/server.log"
"$server" serve --catalogue "sqlite:$catalogue" --users "$users" --listen 127.0.0.1:0 2>"$log" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true' EXIT
for _ in $(seq 150); do
  grep -q 'listening on' "$log" && break
  kill -0 $server_pid 2>/dev/null || { cat "$log"; echo "The price server did not start." >&2; exit 1; }
  sleep 0.1
done
port=$(grep -o 'listening on [0-9.]*:[0-9]*' "$log" | head -1 | sed 's/.*://')
[ -n "$port" ] || { cat "$log"; echo "The price server did not start." >&2; exit 1; }
# The server took a free port; the checker's configuration follows it.
sed -i "s/^port=.*/port=$port/" "$ini"
echo "Price server listening on 127.0.0.1:$port (log: $log)"

sample=$(grep -o '[0-9]\{13\}' "$folder/demo.txt" 2>/dev/null | head -1 || true)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if [ -n "$sample" ]; then
    echo "Looking up the demo barcode $sample through the checker's client stack:"
    (cd "$folder" && "$lookup" 127.0.0.1 "$sample") || true
  fi
  cat >&2 <<MSG
There is no display to open the price checker's window on.
Run it on a desktop, or under a virtual X server:  xvfb-run -a ./run.sh
MSG
  exit 1
fi

[ -n "$sample" ] && echo "Try scanning (typing) the demo barcode $sample and Enter."
cd "$folder"
"$checker"
