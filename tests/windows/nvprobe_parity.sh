#!/usr/bin/env bash
# The Windows nvprobe under the simulator answers as the Linux one does on the same
# machine, and leaves nothing alive:
#   nvprobe_parity.sh PROFILE GPUSIM LINUX-NVPROBE WINDOWS-NVPROBE
# The document's lines end in LF on both. Allowed to differ: the call stack of a structured-exception record (the platforms'
# stacks), and the driver version's text, which NVAPI gives as major * 100 + minor only
# ("535.104.05" on Linux is 53604 on Windows, written "536.04"): the numbers must agree.
# Linux's kernel module too: Windows reports none (kernel_module), and where Linux blames the
# module not being loaded (kernel_driver_not_loaded), Windows says driver_not_answering.
# And what keeps cuInit from a GPU is each platform's own (cuda_init_failed's advice).
set -euo pipefail
profile=$1 gpusim=$2 linux=$3 windows=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for side in linux windows; do
  GPUSIM_JOURNAL=$work/$side.journal "$gpusim" run "$profile" -- "${!side}" --json \
    >"$work/$side.json" 2>"$work/$side.err" || echo "$? exit" >"$work/$side.status"
  touch "$work/$side.status"
done

python3 - "$work" "$profile" <<'PY'
import json, re, sys
work, profile = sys.argv[1], sys.argv[2]
SEH = "SEH exception occurred. Call stack: "
LINUX_CUINIT_CAUSES = ("the nvidia-uvm kernel module may not be loaded (modprobe nvidia-uvm, or "
                       "nvidia-modprobe -u -c 0, creates /dev/nvidia-uvm), or this user may not "
                       "open /dev/nvidia* (a container needs them passed in)")
WINDOWS_CUINIT_CAUSES = "CUDA may be switched off in the NVIDIA driver's settings"

def version_number(text):
    parts = re.match(r"^(\d+)\.(\d+)", text or "")
    return int(parts.group(1)) * 100 + int(parts.group(2)) if parts else text

def normal(side):
    status = open(f"{work}/{side}.status").read().strip()
    try:
        doc = json.load(open(f"{work}/{side}.json"))
    except ValueError:
        sys.exit(f"{profile}: {side} nvprobe wrote no JSON ({status or 'exit 0'}):\n"
                 + open(f"{work}/{side}.err").read()[-2000:])
    for record in doc.get("log", []):
        if record["text"].startswith(SEH):
            record["text"] = SEH + "..."
    if "driver_version" in doc:
        doc["driver_version"] = version_number(doc["driver_version"])
    # The files the driver libraries were loaded from are each platform's own.
    doc.pop("loaded_libraries", None)
    return status, doc

linux, windows = normal("linux"), normal("windows")
linux[1]["kernel_module"] = None
for capability, reason in linux[1].get("reasons", {}).items():
    theirs = windows[1].get("reasons", {}).get(capability, {})
    if reason.get("code") == "kernel_driver_not_loaded" and theirs.get("code") == "driver_not_answering":
        linux[1]["reasons"][capability] = theirs
    if reason.get("code") == "cuda_init_failed":
        reason["text"] = reason["text"].replace(LINUX_CUINIT_CAUSES, WINDOWS_CUINIT_CAUSES)
failed = False
# Lines end as on Linux, so that a document is the same bytes on both.
if b"\r" in open(f"{work}/windows.json", "rb").read():
    print(f"{profile}: the Windows document has CRLF line ends")
    failed = True
if linux[0] != windows[0]:
    print(f"{profile}: exit status differs: linux '{linux[0]}', windows '{windows[0]}'")
    failed = True
for key in sorted(set(linux[1]) | set(windows[1])):
    if linux[1].get(key) != windows[1].get(key):
        print(f"{profile}: '{key}' differs\n  linux:   {json.dumps(linux[1].get(key))}\n"
              f"  windows: {json.dumps(windows[1].get(key))}")
        failed = True
last = open(f"{work}/windows.journal").read().rstrip("\n").splitlines()[-1:]
if not last or " atexit " not in last[0] or not re.search(r"contexts=0 sessions=0 decoders=0", last[0]):
    print(f"{profile}: the Windows journal ends with {last!r}, not with nothing alive")
    failed = True
sys.exit(1 if failed else 0)
PY
