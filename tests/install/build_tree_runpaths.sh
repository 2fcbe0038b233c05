#!/usr/bin/env bash
# No program or library of the build tree searches the current directory for libraries (an
# empty RUNPATH entry), and every entry names a folder: the tests run these programs from
# wherever they are.
#   build_tree_runpaths.sh BUILD_DIR
set -euo pipefail
build=$1
problems=()
checked=0
while IFS= read -r file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  path=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [ -n "$path" ] || continue
  if [[ ":$path:" == *::* ]]; then
    problems+=("${file#"$build"/}: RUNPATH '$path' has an empty entry")
    continue
  fi
  IFS=: read -r -a entries <<<"$path"
  for entry in "${entries[@]}"; do
    resolved=${entry//'$ORIGIN'/$(dirname "$file")}
    [ -d "$resolved" ] || problems+=("${file#"$build"/}: RUNPATH entry '$entry' names no folder")
  done
done < <(find "$build/bin" "$build/lib" -type f ! -name '*.a' | sort)
if [ "${#problems[@]}" -gt 0 ]; then
  printf '%s\n' "${problems[@]}"
  exit 1
fi
[ "$checked" -gt 0 ] || { echo "no program or library in $build/bin and $build/lib"; exit 1; }
echo "no empty or dangling RUNPATH entry in $checked programs and libraries of $build"
