#!/usr/bin/env bash
# A driver that overflows its stack, twice on one thread: nvprobe.exe under gpusim, with a
# stand-in nvapi64.dll that recurses without end in the driver-version and the system-type
# queries, contains both (the thread has its guard page for each), writes a record of
# each and exits 0.
#   stack_overflow_twice.sh GPUSIM WINDOWS-NVPROBE FAKES-DIR RECURSING-NVAPI
set -euo pipefail
gpusim=$1 nvprobe=$2 fakes=$3 nvapi=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$fakes" "$work/fakes"
cp "$nvapi" "$work/fakes/nvapi64.dll"
status=0
ZENTHO_TEST_NVAPI_FAULT=stack-overflow GPUSIM_WINDOWS_FAKES=$work/fakes \
  "$gpusim" run ampere-ga102 -- "$nvprobe" --json >"$work/answers.json" 2>"$work/err" ||
  status=$?
python3 - "$work" "$status" <<'PY'
import json, sys
work, status = sys.argv[1], int(sys.argv[2])
err = open(f"{work}/err", "rb").read()
failed = []
if status != 0:
    failed.append(f"nvprobe.exe exited with status {status}:\n{err.decode(errors='replace')}")
try:
    records = json.load(open(f"{work}/answers.json")).get("log", [])
except ValueError as e:
    records = []
    failed.append(f"no document: {e}")
overflows = [r["text"] for r in records
             if r.get("severity") == "ERROR" and r.get("text", "").startswith(
                 "SEH exception occurred. Call stack: nvapi64.dll+0x")
             and ", 0xC00000FD stack overflow; #0 0x" in r["text"]]
if len(overflows) != 2:
    failed.append("expected two stack overflow records, got:\n  " +
                  "\n  ".join(r.get("text", "") for r in records))
if failed:
    sys.exit("\n".join(failed))
PY
