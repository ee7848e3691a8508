#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: only
# what is missing is installed.
#
#   scripts/install-deps.sh [--for run|test]
#
#   --for run   what ./run.sh needs: the compilers, Qt, the libraries the
#               checker and the price server are built with, and the fonts
#               the window shows (a few hundred MB less than everything)
#   --for test  (the default) everything: the above, and what the tests, the
#               benchmarks, the fuzzers and the packages need (GoogleTest,
#               PostgreSQL, Xvfb and friends, clang, mingw-w64, chromium, ...)
set -euo pipefail

purpose=test
case "${1:-}" in
  "") ;;
  --for) purpose=${2:-} ;;
  --for=*) purpose=${1#--for=} ;;
  *) purpose=invalid ;;
esac

# What ./run.sh builds (etikon, etikon-server, etikon-lookup) and shows.
run_packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-l10n-tools libgl-dev
  libsqlite3-dev libpq-dev libssl-dev libxlsxwriter-dev libsystemd-dev
  fonts-liberation2 fonts-dejavu-core
)
# The rest, for ./test.sh, the benchmarks and the packages.
test_packages=(
  clang-format sqlite3
  postgresql postgresql-contrib
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev
  chromium python3-prometheus-client python3-openpyxl
  xvfb xdotool x11-utils imagemagick onboard dbus dbus-x11 openbox libxcb1-dev
  g++-mingw-w64-x86-64
  lintian desktop-file-utils systemd fakeroot dpkg-dev help2man
)

case $purpose in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [--for run|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
