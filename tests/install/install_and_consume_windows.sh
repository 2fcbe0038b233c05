#!/usr/bin/env bash
# Installs the Windows build into a temporary prefix, checks what it holds (the DLL and
# its import library, the public headers, the CMake package files, nvprobe.exe and the
# DLLs they need, glog for building against them) and what it must not (gpusim's manual
# page and completion: the tree has no gpusim), then cross-builds the install test's host
# program against it with MinGW-w64 and runs it under Wine: on a machine without display
# adapters, and under the simulator with the prefix's fakes. The host is configured as
# docs/windows.md says, with a toolchain of its own that sees MinGW's files, the prefix
# and the Boost headers the host brings, and nothing of this repository's set-up.
#   install_and_consume_windows.sh BUILD_DIR SOURCE_DIR GPUSIM
set -euo pipefail
build=$1
source=$2
gpusim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
# The installed tree is self-contained: no link leads out of it (into the build machine's
# set-up, say).
while IFS= read -r link; do
  case $(realpath -m "$link") in
    "$(realpath "$prefix")"/*) ;;
    *) fail "${link#"$prefix"/} links out of the installed tree, to $(readlink "$link")" ;;
  esac
done < <(find "$prefix" -type l)
for file in bin/ZenthoNvidiaManager.dll lib/libZenthoNvidiaManager.dll.a bin/nvprobe.exe \
    bin/libzentho_conf.dll bin/libzentho_foundation.dll bin/libglog.dll bin/libstdc++-6.dll \
    include/zentho/Proc/Codecs/NvidiaManager/NvidiaManager.h \
    lib/cmake/ZenthoNvidiaManager/ZenthoNvidiaManagerConfig.cmake \
    lib/gpusim/nvcuda.dll lib/gpusim/nvapi64.dll lib/gpusim/dxgi.dll \
    include/glog/logging.h lib/libglog.dll.a lib/cmake/glog/glog-config.cmake \
    include/zentho/nv-codec-headers/ffnvcodec/LICENSE share/doc/ZenthoNvidiaManager/LICENSE; do
  [ -f "$prefix/$file" ] || fail "the installed Windows tree lacks $file"
done
# Each third-party DLL with its licence, from the Debian package it comes from.
licences=$prefix/share/doc/ZenthoNvidiaManager/third-party
for entry in "libglog.dll:libgoogle-glog-dev:Redistribution and use in source and binary forms" \
    "libstdc++-6.dll:gcc-mingw-w64-x86-64-posix-runtime:GCC RUNTIME LIBRARY EXCEPTION" \
    "libgcc_s_seh-1.dll:gcc-mingw-w64-x86-64-posix-runtime:GCC RUNTIME LIBRARY EXCEPTION" \
    "libwinpthread-1.dll:mingw-w64-x86-64-dev:mingw-w64-libraries/winpthreads"; do
  IFS=: read -r dll package text <<<"$entry"
  grep -q "^$dll: $package.copyright " "$licences/README" 2>/dev/null ||
    fail "the tree's third-party/README does not say that $package.copyright covers $dll"
  cmp -s "$licences/$package.copyright" "/usr/share/doc/$package/copyright" ||
    fail "third-party/$package.copyright is not Debian's /usr/share/doc/$package/copyright"
  grep -q "$text" "$licences/$package.copyright" || fail "$package.copyright lacks '$text'"
done
grep -q "GNU GENERAL PUBLIC LICENSE" "$licences/GPL-3" 2>/dev/null ||
  fail "the tree lacks the GPL-3 text the GCC runtime's copyright refers to"
for file in share/man/man1/gpusim.1 share/bash-completion/completions/gpusim; do
  [ ! -e "$prefix/$file" ] || fail "the installed Windows tree has $file, but no gpusim"
done

# The host's own toolchain file, as docs/windows.md gives it, and the Boost headers it
# brings in a folder of its own.
toolchain_block() {
  awk '/^## / { section = ($0 == "## Building a host against the DLL") }
    section && $0 == "```cmake" { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }' "$source/docs/windows.md"
}
toolchain_block >"$work/host-toolchain.cmake"
grep -q CMAKE_SYSTEM_NAME "$work/host-toolchain.cmake" ||
  fail "docs/windows.md has no toolchain block under 'Building a host against the DLL'"
mkdir -p "$work/host-deps/include"
ln -s /usr/include/boost "$work/host-deps/include/boost"
configure_host() {
  cmake -S "$source/tests/install/consumer" -B "$1" \
    -DCMAKE_TOOLCHAIN_FILE="$work/host-toolchain.cmake" -DCMAKE_PREFIX_PATH="$prefix;$2"
}
configure_host "$work/consumer" "$work/host-deps" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/consumer" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
# Without the Boost headers, the package says what the host must bring.
mkdir -p "$work/no-deps"
if configure_host "$work/consumer-without-boost" "$work/no-deps" >"$work/cmake.log" 2>&1; then
  fail "the MinGW consumer configured without Boost's headers"
fi
tr -s ' \n' ' ' <"$work/cmake.log" |
  grep -q "ZenthoNvidiaManager needs Boost [0-9.]* or newer, which was not found. A MinGW host brings Boost's headers" ||
  { echo "without Boost, CMake said:"; cat "$work/cmake.log"; exit 1; }
host=$work/consumer/myhost.exe
# With pkg-config, which finds glog's .pc in the tree too.
pc_flags=$(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --cflags --libs zentho-nvidia-manager) ||
  fail "pkg-config cannot resolve zentho-nvidia-manager in the Windows tree"
# shellcheck disable=SC2086
x86_64-w64-mingw32-g++-posix -std=c++17 -I"$work/host-deps/include" \
  "$source/tests/install/consumer/consumer.cpp" -o "$work/pc-host.exe" $pc_flags >"$work/pc.log" 2>&1 ||
  { cat "$work/pc.log"; fail "the MinGW consumer did not build with the Windows tree's pkg-config flags"; }
# The host finds the installed DLLs as a Windows host finds those it ships with.
export WINEPATH="$prefix/bin"

# Without DXGI, a machine without display adapters (Wine's own DXGI, headless, stalls).
got=$(WINEDLLOVERRIDES=dxgi=d "$build/wine/wine-run.sh" "$host" 2>"$work/log" | tr -d '\r')
expected='initialized=0 gpu_index=0 possible_decoders=7
cuda=Cuda lb is not loaded yet
what=Cuda lb is not loaded yet'
[ "$got" = "$expected" ] || { echo "the consumer under Wine printed:"; echo "$got"; cat "$work/log"; exit 1; }
got=$(WINEDLLOVERRIDES=dxgi=d "$build/wine/wine-run.sh" "$work/pc-host.exe" 2>"$work/log" | tr -d '\r')
[ "$got" = "$expected" ] ||
  { echo "the pkg-config consumer under Wine printed:"; echo "$got"; cat "$work/log"; exit 1; }

# Under the simulator, with the fakes the prefix installed.
got=$(GPUSIM_WINDOWS_FAKES=$prefix/lib/gpusim "$gpusim" run ampere-ga102 -- "$host" 2>"$work/log" |
  tr -d '\r')
[ "${got%%$'\n'*}" = "initialized=1 gpu_index=0 possible_decoders=7" ] ||
  { echo "the consumer under gpusim printed:"; echo "$got"; cat "$work/log"; exit 1; }
grep -q "Status of NVidia GPU Acceleration:" "$work/log" ||
  { echo "the consumer's glog output holds no status report:"; cat "$work/log"; exit 1; }
GPUSIM_WINDOWS_FAKES=$prefix/lib/gpusim "$gpusim" run ampere-ga102 -- "$prefix/bin/nvprobe.exe" \
  --json --require encoder >/dev/null 2>&1 ||
  fail "the installed nvprobe.exe found no encoder on the simulated machine"
echo "the MinGW consumer built against $prefix (CMake and pkg-config) and ran under Wine and under" \
  "gpusim; the third-party DLLs' licences are in the tree"
