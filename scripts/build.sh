#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), after setting up what is missing.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}
shift || true
"$repo/scripts/setup.sh" "$@"
cd "$repo"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
