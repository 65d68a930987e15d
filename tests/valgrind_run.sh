#!/usr/bin/env bash
# A first and a second run of kestrel under valgrind: no memory error and
# no leak in either, and the report printed both times.
set -euo pipefail
exe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/kestrel"

for run in first second; do
  valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible "$dir/kestrel" >"$dir/out" 2>"$dir/err" ||
    { echo "$run run failed under valgrind:"; cat "$dir/err"; exit 1; }
  [[ -s "$dir/err" ]] && { echo "$run run: valgrind reported:"; cat "$dir/err"; exit 1; }
  size=$(wc -c <"$dir/out")
  [[ $size -eq 151 ]] || { echo "$run run printed $size bytes"; exit 1; }
  echo "$run run: clean"
done
[[ -f "$dir/db.dll" && -f "$dir/kestrel.db" ]] || { echo "files missing"; exit 1; }
