#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what the repository's
# .clang-format makes of it, and names the files. Run by CTest (format_check).
# To mend: clang-format -i FILE...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find app src server tools tests bench -name '*.cpp' -o -name '*.h')
fi
drift=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    drift+=("$f")
  fi
done
if [ ${#drift[@]} -gt 0 ]; then
  echo "These files differ from .clang-format (mend with clang-format -i):"
  printf '  %s\n' "${drift[@]}"
  exit 1
fi
echo "${#files[@]} files follow .clang-format"
