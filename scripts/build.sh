#!/usr/bin/env bash
# Configures and builds one preset, after setting up what is missing.
#
#   scripts/build.sh [PRESET] [SETUP-OPTION]...
#
# PRESET is one of CMakePresets.json's configure presets (default: "default"). Every
# argument after it is passed on to scripts/setup.sh (for example --peers); none reaches
# CMake. The build runs CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set, else one per
# processor (nproc).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case ${1:-} in
  -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
esac
preset=${1:-default}
shift || true
echo "build: setting up${*:+ (setup.sh $*)}, then preset '$preset'" >&2
# The Windows cross-build has its own set-up (which runs setup.sh first).
if [ "$preset" = windows ]; then
  "$repo/scripts/setup-windows.sh" "$@"
else
  "$repo/scripts/setup.sh" "$@"
fi
cd "$repo"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
