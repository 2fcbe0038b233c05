#!/usr/bin/env bash
# What a driver loads by a bare name inside nvprobe.exe comes from the program's folder (or
# System32), never from the current directory or PATH: nvprobe.exe under gpusim, with a
# stand-in nvapi64.dll that loads a library by its bare name when asked for the GPU's name
# and says in that name whether it was found. The library is put in one place at a time.
#   library_search.sh GPUSIM WINDOWS-BIN-DIR FAKES-DIR STAND-IN-NVAPI ANY-DLL
set -euo pipefail
gpusim=$1 bin=$2 fakes=$3 nvapi=$4 dll=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=zentho_search_probe.dll
mkdir -p "$work/program" "$work/current" "$work/on-path"
cp "$bin/nvprobe.exe" "$bin"/*.dll "$work/program/"
failed=0
cp -r "$fakes" "$work/fakes"
cp "$nvapi" "$work/fakes/nvapi64.dll"
for place in current on-path program; do
  rm -f "$work/current/$name" "$work/on-path/$name" "$work/program/$name"
  cp "$dll" "$work/$place/$name"
  expected="$name not found"
  [ "$place" = program ] && expected="$name loaded"
  got=$(cd "$work/current" && ZENTHO_TEST_NVAPI_LOAD=$name GPUSIM_WINDOWS_FAKES=$work/fakes \
    WINEPATH=$work/on-path \
    "$gpusim" run ampere-ga102 -- "$work/program/nvprobe.exe" --json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["gpus"][0]["name"])') || got="(no answer)"
  if [ "$got" != "$expected" ]; then
    echo "$name in $place: expected '$expected', got '$got'"
    failed=1
  fi
done
exit $failed
