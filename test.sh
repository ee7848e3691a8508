#!/usr/bin/env bash
# Installs what the tests need, builds, starts a private PostgreSQL cluster
# for the PostgreSQL catalogue tests (ETIKON_TEST_PG holds its CONNINFO), runs
# every test through CTest, and stops the cluster again, whatever the tests did.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/install-deps.sh
scripts/build.sh
build=${ETIKON_BUILD_DIR:-$root/build}

pgdir=$(mktemp -d /tmp/etikon-pg.XXXXXX)
trap '"$root/scripts/pg-cluster.sh" stop "$pgdir"' EXIT
ETIKON_TEST_PG=$("$root/scripts/pg-cluster.sh" start "$pgdir")
export ETIKON_TEST_PG
echo "PostgreSQL test cluster: $ETIKON_TEST_PG"

cd "$build"
# --no-tests=error: a configure that left the tests out (no GoogleTest) must not pass.
ctest --output-on-failure --no-tests=error --timeout 600 "$@"
