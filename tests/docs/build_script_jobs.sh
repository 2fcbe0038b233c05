#!/usr/bin/env bash
# scripts/build.sh as a user runs it, with the set-up scripts and CMake stood in for: the
# job count it gives the build is CMAKE_BUILD_PARALLEL_LEVEL's when that is set, else one
# per processor.
#   build_script_jobs.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

mkdir -p "$work/repo/scripts" "$work/bin"
cp "$source/scripts/build.sh" "$work/repo/scripts/"
for script in setup.sh setup-windows.sh; do
  printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/$script"
  chmod +x "$work/repo/scripts/$script"
done
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/cmake-calls" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"

# The -j value of the build command that `scripts/build.sh ARGS...` runs.
jobs_of() {
  : >"$work/cmake-calls"
  PATH=$work/bin:$PATH "$work/repo/scripts/build.sh" "$@" 2>/dev/null
  sed -n 's/^--build .*-j \([^ ]*\).*/\1/p' "$work/cmake-calls"
}
got=$(CMAKE_BUILD_PARALLEL_LEVEL=3 jobs_of default)
[ "$got" = 3 ] || fail "with CMAKE_BUILD_PARALLEL_LEVEL=3 the build ran with -j '$got'"
got=$(CMAKE_BUILD_PARALLEL_LEVEL=2 jobs_of windows)
[ "$got" = 2 ] || fail "the Windows build with CMAKE_BUILD_PARALLEL_LEVEL=2 ran with -j '$got'"
got=$(unset CMAKE_BUILD_PARALLEL_LEVEL; jobs_of default)
[ "$got" = "$(nproc)" ] || fail "without CMAKE_BUILD_PARALLEL_LEVEL the build ran with -j '$got', not $(nproc)"
got=$(CMAKE_BUILD_PARALLEL_LEVEL= jobs_of default)
[ "$got" = "$(nproc)" ] || fail "with an empty CMAKE_BUILD_PARALLEL_LEVEL the build ran with -j '$got'"
echo "scripts/build.sh builds with CMAKE_BUILD_PARALLEL_LEVEL's job count, else nproc's"
