#!/usr/bin/env bash
# Sets up (including the FFmpeg and GStreamer peers and NVIDIA's driver libraries, which
# the real-driver tests load), builds and runs every test: the
# release build's whole suite, then the AddressSanitizer+UndefinedBehaviorSanitizer and
# ThreadSanitizer builds' suites, then the Windows cross-build's suite under Wine.
#
#   scripts/test.sh            all of the above
#   scripts/test.sh PRESET     one preset only (default, debug, asan, tsan, windows)
#
# The tests run CTEST_PARALLEL_LEVEL at a time when that is set, else one per processor.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

# One wineserver for the whole Windows suite, started detached before it (ctest would
# wait for a server holding its pipes) and ended after it, whatever happens, so that no
# Wine process outlives the run.
run_windows_tests() {
  local wine=$repo/build/windows/wine
  # Expanded now: the trap runs after this function, where its locals are gone.
  trap "$(printf '%q' "$wine/wine-stop.sh")" EXIT
  "$wine/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1 </dev/null
  ctest --preset windows -j "$jobs"
  "$wine/wine-stop.sh"
  trap - EXIT
}

jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

run_preset() {
  local preset=$1
  local started=$SECONDS
  echo "== $preset: build and test"
  # The Windows suite runs the Windows programs under the Linux build's gpusim, and compares
  # them with its nvprobe.
  if [ "$preset" = windows ] && [ ! -x "$repo/build/default/bin/WindowsSimTest" ]; then
    "$repo/scripts/build.sh" default --peers --real-driver
  fi
  "$repo/scripts/build.sh" "$preset" --peers --real-driver
  case $preset in
    # The peers load the fakes into Debian's uninstrumented FFmpeg and GStreamer,
    # which a sanitized fake cannot be loaded into.
    asan|tsan) ctest --preset "$preset" -j "$jobs" -LE peers ;;
    windows) run_windows_tests ;;
    *) ctest --preset "$preset" -j "$jobs" ;;
  esac
  echo "== $preset: passed in $((SECONDS - started)) s"
}

if [ $# -gt 0 ]; then
  run_preset "$1"
  exit 0
fi
for preset in default asan tsan windows; do
  run_preset "$preset"
done
