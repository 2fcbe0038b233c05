#!/usr/bin/env bash
# A host linking ZenthoNvidiaManager.dll, with a look-alike of every driver library (and of
# dxgi.dll) loaded from its own folder before the probe, answers on a bundled machine as
# nvprobe does there (tests/golden): the libraries are taken from System32 by their full
# path, never the look-alikes the process already holds.
#   dll_host_answers.sh PROFILE GPUSIM HOST.exe STUB.dll WINDOWS-BIN-DIR
set -euo pipefail
profile=$1 gpusim=$2 host=$3 stub=$4 bin=$5
golden=$(dirname "$0")/../golden/$profile.json
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$host" "$bin"/*.dll "$work/"
stubs=()
for name in nvcuda.dll nvcuvid.dll nvEncodeAPI64.dll nvapi64.dll dxgi.dll; do
  cp "$stub" "$work/$name"
  stubs+=("Z:${work//\//\\}\\$name")
done
unset CUDA_VISIBLE_DEVICES
GPUSIM_WINDOWS_FAKES=$bin/../lib/gpusim "$gpusim" run "$profile" -- "$work/$(basename "$host")" "${stubs[@]}" >"$work/answers.json" \
  2>"$work/err" || { echo "$profile: the host failed"; cat "$work/err"; exit 1; }
python3 - "$work/answers.json" "$golden" "$profile" <<'PY'
import json, sys
answers_file, golden_file, profile = sys.argv[1:]
try:
    answers = json.loads(open(answers_file).read().strip().splitlines()[-1])
except (ValueError, IndexError):
    sys.exit(f"{profile}: the host wrote no answers")
golden = json.load(open(golden_file))
for restriction in golden["decoder_restrictions"].values():
    restriction.pop("source", None)
failed = [key for key in answers if answers[key] != golden.get(key)]
for key in failed:
    print(f"{profile}: '{key}' differs\n  host:    {json.dumps(answers[key])}\n"
          f"  nvprobe: {json.dumps(golden.get(key))}")
sys.exit(1 if failed else 0)
PY
