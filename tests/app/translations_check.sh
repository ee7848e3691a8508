#!/usr/bin/env bash
# The Turkish translation is complete and current: lupdate run over the
# sources into a copy of app/translations/etikon_tr.ts must find no message
# without a translation (a new or changed text) and none that vanished from
# the sources. Refresh with:  ninja -C build update_translations
#   tests/app/translations_check.sh LUPDATE SOURCE_DIR
set -euo pipefail
lupdate=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/app/translations/etikon_tr.ts" "$work/etikon_tr.ts"
(cd "$src" && "$lupdate" -silent -locations none app src/config src/remote src/runtime \
  -ts "$work/etikon_tr.ts")
unfinished=$(grep -c 'type="unfinished"' "$work/etikon_tr.ts" || true)
vanished=$(grep -c 'type="vanished"\|type="obsolete"' "$work/etikon_tr.ts" || true)
if [ "$unfinished" != 0 ] || [ "$vanished" != 0 ]; then
  echo "FAIL: $unfinished texts without a Turkish translation, $vanished no longer in the sources:"
  grep -B2 'type="unfinished"\|type="vanished"\|type="obsolete"' "$work/etikon_tr.ts" | grep '<source>'
  exit 1
fi
echo "PASS: every text of the checker has its Turkish translation ($(grep -c '<source>' "$work/etikon_tr.ts") texts)"
