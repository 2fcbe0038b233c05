#!/usr/bin/env bash
# scripts/build.sh and scripts/test.sh as a user runs them, with the set-up scripts, CMake
# and ctest stood in for: the job count build.sh gives the build is
# CMAKE_BUILD_PARALLEL_LEVEL's when that is set, else one per processor; the one test.sh
# gives the tests CTEST_PARALLEL_LEVEL's, else one per processor.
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

# scripts/test.sh, with build.sh and ctest stood in for: the -j value of its ctest command.
cp "$source/scripts/test.sh" "$work/repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/build.sh"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/ctest-calls" >"$work/bin/ctest"
chmod +x "$work/bin/ctest"
test_jobs_of() {
  : >"$work/ctest-calls"
  PATH=$work/bin:$PATH "$work/repo/scripts/test.sh" default >/dev/null 2>&1
  sed -n 's/^--preset default .*-j \([^ ]*\).*/\1/p' "$work/ctest-calls"
}
got=$(CTEST_PARALLEL_LEVEL=3 test_jobs_of)
[ "$got" = 3 ] || fail "with CTEST_PARALLEL_LEVEL=3 the tests ran with -j '$got'"
got=$(unset CTEST_PARALLEL_LEVEL; test_jobs_of)
[ "$got" = "$(nproc)" ] || fail "without CTEST_PARALLEL_LEVEL the tests ran with -j '$got', not $(nproc)"
echo "scripts/build.sh builds with CMAKE_BUILD_PARALLEL_LEVEL's job count, else nproc's;" \
  "scripts/test.sh tests with CTEST_PARALLEL_LEVEL's, else nproc's"
