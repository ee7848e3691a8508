#!/usr/bin/env bash
# Builds the tree and makes its two Debian packages with CPack:
# etikon_VERSION_ARCH.deb (the checker) and etikon-server_VERSION_ARCH.deb
# (the price server and its service), written to DIST (default: dist/).
#
#   scripts/package.sh [--no-build] [DIST]
#
# --no-build packs the build tree as it is (the package check in test.sh,
# right after a build). The build tree is ./build or $ETIKON_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ETIKON_BUILD_DIR:-$root/build}

build_first=1
if [ "${1:-}" = --no-build ]; then
  build_first=
  shift
fi
dist=${1:-$root/dist}

if [ -n "$build_first" ]; then
  "$root/scripts/build.sh"
fi
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "$0: $build is not a configured build tree (run scripts/build.sh)" >&2
  exit 1
fi

# CPack works in a scratch folder of its own; only the packages leave it.
work=$(mktemp -d "${TMPDIR:-/tmp}/etikon-cpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! (cd "$build" && cpack --config CPackConfig.cmake -G DEB -B "$work" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log" >&2
  echo "$0: CPack failed" >&2
  exit 1
fi
mkdir -p "$dist"
shopt -s nullglob
debs=("$work"/*.deb)
if [ ${#debs[@]} -ne 2 ]; then
  cat "$work/cpack.log" >&2
  echo "$0: expected two packages, CPack made ${#debs[@]}" >&2
  exit 1
fi
for deb in "${debs[@]}"; do
  mv -f "$deb" "$dist/"
  echo "$dist/$(basename "$deb")"
done
