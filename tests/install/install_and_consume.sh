#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small host program
# against it twice: once through find_package, once through pkg-config.
#   install_and_consume.sh BUILD_DIR SOURCE_DIR
# CONSUMER_FLAGS are added to the consumer's compile and link (a sanitized build's flags,
# which a program linking sanitized libraries needs too).
set -euo pipefail
flags=${CONSUMER_FLAGS:-}
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
ffnvcodec=$source/.deps/ffnvcodec/usr

cmake --install "$build" --prefix "$prefix" >/dev/null

# An empty file-system root: a machine without display adapters, whatever this one has.
export ZENTHO_FSROOT=$work/root
mkdir -p "$ZENTHO_FSROOT"
expected='initialized=0 gpu_index=0 possible_decoders=7
cuda=Cuda lb is not loaded yet'

cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$prefix;$ffnvcodec" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
got=$("$work/cmake-build/consumer" 2>"$work/log")
[ "$got" = "$expected" ] || { echo "find_package consumer printed:"; echo "$got"; exit 1; }

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig:$ffnvcodec/share/pkgconfig:$(pkg-config --variable pc_path pkg-config)
g++ -std=c++17 $flags "$source/tests/install/consumer/consumer.cpp" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs zentho-nvidia-manager libglog) -Wl,-rpath,"$prefix/lib"
got=$("$work/pc-consumer" 2>"$work/log")
[ "$got" = "$expected" ] || { echo "pkg-config consumer printed:"; echo "$got"; exit 1; }
# The installed simulator, its fake driver and profiles work from the prefix too: the same
# consumer on a simulated GPU machine, and the installed nvprobe.
got=$("$prefix/bin/gpusim" run ampere-ga102 -- "$work/cmake-build/consumer" 2>"$work/log")
[ "${got%%$'\n'*}" = "initialized=1 gpu_index=0 possible_decoders=7" ] ||
  { echo "consumer under the installed gpusim printed:"; echo "$got"; cat "$work/log"; exit 1; }
grep -q "Status of NVidia GPU Acceleration:" "$work/log" ||
  { echo "the consumer's glog output holds no status report:"; cat "$work/log"; exit 1; }
"$prefix/bin/gpusim" run ampere-ga102 -- "$prefix/bin/nvprobe" --json --require encoder >/dev/null ||
  { echo "installed nvprobe found no encoder on the simulated machine"; exit 1; }
echo "both consumers built and ran against $prefix, also under its gpusim"
