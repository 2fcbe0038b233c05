#!/usr/bin/env bash
# Sets up (including the FFmpeg and GStreamer peers), builds and runs every test.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}
"$repo/scripts/build.sh" "$preset" --peers
cd "$repo"
ctest --preset "$preset"
