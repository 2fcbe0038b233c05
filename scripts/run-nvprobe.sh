#!/usr/bin/env bash
# Sets up, builds and runs nvprobe on this machine. Arguments go to nvprobe.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/build.sh" default >&2
exec "$repo/build/default/bin/nvprobe" "$@"
