#!/usr/bin/env bash
# A private, throwaway PostgreSQL 15 cluster for the tests and the benchmarks.
#
#   scripts/pg-cluster.sh start DIR   prints the CONNINFO on standard output:
#                                     host=127.0.0.1 port=N dbname=etikon user=etikon
#   scripts/pg-cluster.sh standby DIR PRIMARY_DIR
#                                     a hot standby of the cluster in
#                                     PRIMARY_DIR, streaming from it (made
#                                     with pg_basebackup -R); prints its
#                                     CONNINFO like start
#   scripts/pg-cluster.sh stop DIR    stops the cluster (primary or standby)
#                                     and removes DIR
#
# The cluster listens on 127.0.0.1 only (a free port) and on a unix socket in
# DIR. It has a plain role "etikon" (no superuser, no CREATEDB, no CREATEROLE)
# owning the databases "etikon" and "etikon_auth", both with pg_trgm. On the
# loopback address the role logs in without a password (trust), except to
# "etikon_auth", which asks for one (scram-sha-256): a test sets the role's
# password itself and reaches that database through a password file.
# Durability is off (fsync=off): the data is thrown away.
#
# initdb and postgres refuse to run as root, so as root they run as the
# "postgres" system user and DIR is given to it. Starting a running cluster
# again only prints its CONNINFO.
set -euo pipefail

bin=${ETIKON_PG_BIN:-/usr/lib/postgresql/15/bin}
marker=.etikon-pg-cluster

usage() {
  echo "usage: $0 start DIR | standby DIR PRIMARY_DIR | stop DIR" >&2
  exit 2
}

[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$1" = standby ]; } || usage
command=$1
dir=$2
primary_dir=${3:-}
if [ -d "$dir" ]; then
  dir=$(cd "$dir" && pwd)
fi

# Runs a command as the cluster's owner, from a directory it may enter.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 30000))
}

conninfo() {
  echo "host=127.0.0.1 port=$(cat "$dir/port") dbname=etikon user=etikon"
}

running() {
  [ -f "$dir/port" ] && as_owner "$bin/pg_ctl" status -D "$dir/data" >/dev/null 2>&1
}

# Starts the server of $dir/data on a free port (written to $dir/port).
start_server() {
  local tries=0
  while true; do
    local port
    port=$(free_port)
    if as_owner "$bin/pg_ctl" start -D "$dir/data" -w -t 60 -o "-p $port" \
      -l "$dir/postgres.log" >/dev/null 2>&1; then
      echo "$port" >"$dir/port"
      break
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 5 ]; then
      echo "$0: the cluster in $dir does not start:" >&2
      tail -n 20 "$dir/postgres.log" >&2 || true
      exit 1
    fi
  done
}

# Makes $dir: the marker, the owner, mode 0700.
make_dir() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  touch "$dir/$marker"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$dir"
  fi
  chmod 700 "$dir"
}

standby() {
  if [ -f "$dir/$marker" ] && running; then
    conninfo
    return
  fi
  if [ ! -f "$primary_dir/$marker" ] || [ ! -f "$primary_dir/port" ]; then
    echo "$0: $primary_dir is not a running cluster made by this script" >&2
    exit 1
  fi
  primary_dir=$(cd "$primary_dir" && pwd)
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ] && [ ! -f "$dir/$marker" ]; then
    echo "$0: $dir exists and is not a cluster made by this script" >&2
    exit 1
  fi
  make_dir
  cd "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    # -R writes primary_conninfo and standby.signal; -X stream brings the WAL
    # written during the copy.
    as_owner "$bin/pg_basebackup" -h "$primary_dir" -p "$(cat "$primary_dir/port")" -U postgres \
      -D "$dir/data" -R -X stream --checkpoint=fast --no-sync >"$dir/basebackup.log" 2>&1 || {
      cat "$dir/basebackup.log" >&2
      exit 1
    }
    # The copied settings name the primary's socket folder; the standby has its own.
    cat >>"$dir/data/postgresql.conf" <<EOF
unix_socket_directories = '$dir'
hot_standby = on
EOF
  fi
  start_server
  conninfo
}

start() {
  if [ -f "$dir/$marker" ] && running; then
    conninfo
    return
  fi
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ] && [ ! -f "$dir/$marker" ]; then
    echo "$0: $dir exists and is not a cluster made by this script" >&2
    exit 1
  fi
  make_dir
  cd "$dir"

  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_owner "$bin/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth=trust --no-sync >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2
      exit 1
    }
    cat >"$dir/data/pg_hba.conf" <<EOF
# TYPE  DATABASE     USER  ADDRESS       METHOD
local   all          all                 trust
local   replication  all                 trust
host    etikon_auth  all   127.0.0.1/32  scram-sha-256
host    all          all   127.0.0.1/32  trust
host    replication  all   127.0.0.1/32  trust
EOF
    cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
shared_buffers = 256MB
maintenance_work_mem = 256MB
password_encryption = scram-sha-256
logging_collector = off
EOF
  fi

  start_server

  local port
  port=$(cat "$dir/port")
  psql_admin() {
    "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres "$@"
  }
  if [ "$(psql_admin -d postgres -tAc "SELECT count(*) FROM pg_roles WHERE rolname = 'etikon'")" = 0 ]; then
    psql_admin -d postgres >/dev/null <<'EOF'
CREATE ROLE etikon LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE;
CREATE DATABASE etikon OWNER etikon;
CREATE DATABASE etikon_auth OWNER etikon;
EOF
    for db in etikon etikon_auth; do
      psql_admin -d "$db" -c 'CREATE EXTENSION IF NOT EXISTS pg_trgm' >/dev/null
    done
  fi
  conninfo
}

stop() {
  [ -d "$dir" ] || return 0
  if [ ! -f "$dir/$marker" ]; then
    echo "$0: $dir is not a cluster made by this script; left alone" >&2
    exit 1
  fi
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" stop -D "$dir/data" -m fast -w -t 30 >/dev/null 2>&1 ||
      as_owner "$bin/pg_ctl" stop -D "$dir/data" -m immediate -w -t 30 >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case $command in
  start) start ;;
  standby) standby ;;
  stop) stop ;;
  *) usage ;;
esac
