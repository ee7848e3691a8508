#!/usr/bin/env bash
# Redraws the four button icons (app/resources/icons/*.png) from
# app/resources/icons/draw_icons.cpp. Needs only Qt 6 Gui; the PNGs are
# committed, so run this after changing a drawing and commit both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
icons=$root/app/resources/icons
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046 # pkg-config prints several flags
g++ -std=c++20 -fPIC -O1 -o "$work/draw_icons" "$icons/draw_icons.cpp" \
    $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/draw_icons" "$icons"
echo "icons written to $icons"
