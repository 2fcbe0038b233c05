#!/usr/bin/env bash
# nv-codec-headers found without pkg-config, as an MSVC build on Windows finds them: through
# ZENTHO_FFNVCODEC_DIR or CMAKE_PREFIX_PATH, the version read from nvEncodeAPI.h; and a
# configure that says what to set when they are missing or too old.
#   ffnvcodec_without_pkg_config.sh SOURCE-DIR FFNVCODEC-PREFIX
set -euo pipefail
source=$1 prefix=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(ffnvcodec_lookup LANGUAGES NONE)
include($source/cmake/ZenthoFfnvcodec.cmake)
get_target_property(dirs PkgConfig::FFNVCODEC INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "found: \${dirs} version \${FFNVCODEC_VERSION}")
CMAKE
# An older copy, 12.0.
mkdir -p "$work/old/include"
cp -r "$prefix/include/ffnvcodec" "$work/old/include/"
sed -i 's/^#define NVENCAPI_MINOR_VERSION .*/#define NVENCAPI_MINOR_VERSION 0/' \
  "$work/old/include/ffnvcodec/nvEncodeAPI.h"
mkdir -p "$work/empty"
failed=0
check() {  # NAME EXPECTED-TEXT CMAKE-ARGUMENT...
  local name=$1 expected=$2
  shift 2
  local out
  # CMake wraps its messages: compared with the lines joined.
  out=$(cmake -S "$work" -B "$work/build-$name" -DPKG_CONFIG_EXECUTABLE=/nonexistent "$@" 2>&1 |
    tr -s ' \n' '  ') || true
  if ! grep -qF -- "$expected" <<<"$out"; then
    echo "$name: expected '$expected' in:"
    echo "$out"
    failed=1
  fi
}
check hint "found: $prefix/include version 12.1" -DZENTHO_FFNVCODEC_DIR="$prefix"
check prefix-path "found: $prefix/include version 12.1" -DCMAKE_PREFIX_PATH="$prefix"
check missing "set ZENTHO_FFNVCODEC_DIR to the prefix they are installed to" \
  -DZENTHO_FFNVCODEC_DIR="$work/empty"
check too-old "holds version '12.0'" -DZENTHO_FFNVCODEC_DIR="$work/old"
exit $failed
