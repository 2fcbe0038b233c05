#!/usr/bin/env bash
# The visible-device record says what the driver sees: a host that set CUDA_VISIBLE_DEVICES
# in the process environment block alone (as one on another C runtime does) is told that
# value, the one the driver's cuInit reads, not "empty" from this library's C runtime.
#   visible_devices_record.sh GPUSIM HOST.exe WINDOWS-BIN-DIR
set -euo pipefail
gpusim=$1 host=$2 bin=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$host" "$bin"/*.dll "$work/"
unset CUDA_VISIBLE_DEVICES
GPUSIM_JOURNAL=$work/journal GPUSIM_WINDOWS_FAKES=$bin/../lib/gpusim "$gpusim" run \
  fail-cuinit-only-visible-1 -- "$work/$(basename "$host")" --process-block CUDA_VISIBLE_DEVICES=7 \
  >"$work/out" 2>"$work/err" || { cat "$work/err"; exit 1; }
grep -q ' cuInit .*visible=7' "$work/journal" ||
  { echo "the driver did not see 7:"; grep ' cuInit ' "$work/journal"; exit 1; }
tr -d '\r' <"$work/err" | grep -q 'CUDA_VISIBLE_DEVICES = 7$' ||
  { echo "the record does not say 7:"; grep 'CUDA_VISIBLE_DEVICES' "$work/err"; exit 1; }
