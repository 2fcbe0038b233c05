#!/usr/bin/env bash
# The package's flags leave a host's own nv-codec-headers alone. Installs the build into a
# temporary prefix and compiles a host that includes <ffnvcodec/nvEncodeAPI.h> beside the
# library's header, with the package's pkg-config flags and through find_package: on a
# system that has Debian 12's nv-codec-headers (11.1, a folder of system headers here), the
# host gets those; on one without, the package's own copy. Either way the library's
# header compiles, and its version macros are the installed nvprobe's version. Last, the tree
# configured where the system itself has nv-codec-headers 12.1 (this build's, made the
# system's for pkg-config and the compiler) carries no copy and requires the system's.
#   codec_headers.sh BUILD_DIR SOURCE_DIR SYSTEM_INCLUDE_DIR CODEC_PREFIX
# CODEC_PREFIX is where this build found nv-codec-headers 12.1 (its CMAKE_PREFIX_PATH).
# CONSUMER_FLAGS are added to the hosts' compile and link (a sanitized build's flags).
set -euo pipefail
consumer_flags=${CONSUMER_FLAGS:-}
build=$1
source=$2
system_include=$3
codec_prefix=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "$*"; exit 1; }
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH
[ -f "$system_include/ffnvcodec/nvEncodeAPI.h" ] ||
  fail "no Debian nv-codec-headers in $system_include: run scripts/setup.sh"
system_version=$(sed -n 's/^#define NVENCAPI_\(MAJOR\|MINOR\)_VERSION \([0-9]*\).*/\2/p' \
  "$system_include/ffnvcodec/nvEncodeAPI.h" | paste -sd.)

cmake --install "$build" --prefix "$prefix" >/dev/null
packaged=$prefix/include/zentho/nv-codec-headers/ffnvcodec/nvEncodeAPI.h
[ -f "$packaged" ] || fail "the prefix lacks its copy of nv-codec-headers"
packaged_version=$(sed -n 's/^#define NVENCAPI_\(MAJOR\|MINOR\)_VERSION \([0-9]*\).*/\2/p' "$packaged" |
  paste -sd.)
[ "$system_version" != "$packaged_version" ] ||
  fail "the system's nv-codec-headers are the package's version ($packaged_version): nothing to tell apart"
[ ! -e "$prefix/include/zentho/ffnvcodec" ] ||
  fail "include/zentho/ffnvcodec is on the package's include path, ahead of the system's headers"
version=$("$prefix/bin/nvprobe" --version | awk '{print $2}')

# Both orders of inclusion: the host's header first, and the library's first.
for order in host library; do
  {
    echo '#include <iostream>'
    if [ $order = host ]; then
      echo '#include <ffnvcodec/nvEncodeAPI.h>'
      echo '#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"'
    else
      echo '#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"'
      echo '#include <ffnvcodec/nvEncodeAPI.h>'
    fi
    cat <<'EOF'
int main() {
    std::cout << NVENCAPI_MAJOR_VERSION << '.' << NVENCAPI_MINOR_VERSION << ' '
              << ZENTHO_NVIDIA_MANAGER_VERSION_MAJOR << '.' << ZENTHO_NVIDIA_MANAGER_VERSION_MINOR
              << '.' << ZENTHO_NVIDIA_MANAGER_VERSION_PATCH << ' '
              << Zentho::Proc::NvidiaManager::Instance().isInitialized() << '\n';
}
EOF
  } >"$work/host-$order.cpp"
done
# An empty file-system root: the host's one probe finds no adapter.
export ZENTHO_FSROOT=$work/root
mkdir -p "$ZENTHO_FSROOT"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs zentho-nvidia-manager)
# The CMake host: the system's headers where a Debian 12 host has them, a folder searched
# as the system's.
mkdir -p "$work/cmake-host"
for order in host library; do
  cat >"$work/cmake-host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(CodecHeadersHost LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
add_executable(host $work/host-$order.cpp)
if(WITH_SYSTEM_HEADERS)
    target_include_directories(host SYSTEM PRIVATE $system_include)
endif()
find_package(ZenthoNvidiaManager 1 REQUIRED)
target_link_libraries(host PRIVATE Zentho::NvidiaManager)
EOF
  for system in 1 0; do
    if [ $system = 1 ]; then
      expected="$system_version $version 0"
      system_flags=(-isystem "$system_include")
    else
      expected="$packaged_version $version 0"
      system_flags=()
    fi
    case_name="the $order's include first, ${system_flags[*]:-no system nv-codec-headers}"
    # shellcheck disable=SC2086
    c++ -std=c++17 $consumer_flags "${system_flags[@]}" "$work/host-$order.cpp" -o "$work/pc-host" $flags \
      -Wl,-rpath,"$prefix/lib" >"$work/log" 2>&1 ||
      { cat "$work/log"; fail "pkg-config host ($case_name) did not build"; }
    got=$("$work/pc-host" 2>"$work/log") ||
      { cat "$work/log"; fail "pkg-config host ($case_name) failed"; }
    [ "$got" = "$expected" ] || fail "pkg-config host ($case_name) printed '$got', not '$expected'"
    rm -rf "$work/cmake-build"
    { CXXFLAGS=$consumer_flags LDFLAGS=$consumer_flags cmake -S "$work/cmake-host" \
        -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DWITH_SYSTEM_HEADERS=$system &&
        cmake --build "$work/cmake-build"; } >"$work/log" 2>&1 ||
      { cat "$work/log"; fail "CMake host ($case_name) did not build"; }
    got=$("$work/cmake-build/host" 2>"$work/log") ||
      { cat "$work/log"; fail "CMake host ($case_name) failed"; }
    [ "$got" = "$expected" ] || fail "CMake host ($case_name) printed '$got', not '$expected'"
  done
done

# pkg-config leaves a system include folder out of a package's flags, as it would /usr/include
# (the folder as the .pc file spells it).
codec_include=$(PKG_CONFIG_PATH=$codec_prefix/share/pkgconfig pkg-config --variable=includedir ffnvcodec)
[ -f "$codec_include/ffnvcodec/dynlink_cuda.h" ] || fail "no nv-codec-headers in $codec_include"
unset PKG_CONFIG_PATH
PKG_CONFIG_SYSTEM_INCLUDE_PATH=$codec_include CXXFLAGS="-isystem $codec_include" \
  CFLAGS="-isystem $codec_include" cmake -S "$source" -B "$work/system-codec" \
  -DCMAKE_PREFIX_PATH="$codec_prefix" -DZENTHO_BUILD_TESTS=OFF -DZENTHO_BUILD_BENCH=OFF \
  >"$work/log" 2>&1 || { cat "$work/log"; fail "the tree did not configure with the system's nv-codec-headers"; }
pc=$work/system-codec/zentho-nvidia-manager.pc
grep -qx 'Requires: libglog, ffnvcodec >= 12.1' "$pc" ||
  fail "with the system's nv-codec-headers the .pc does not require them: $(grep Requires "$pc")"
! grep -q idirafter "$pc" || fail "with the system's nv-codec-headers the .pc still names a copy"
! grep -q nv-codec-headers "$work/system-codec/cmake_install.cmake" ||
  fail "with the system's nv-codec-headers the tree still installs a copy"
echo "hosts with nv-codec-headers $system_version of their system's get those, hosts without" \
  "the package's $packaged_version; through pkg-config and find_package, in either include order;" \
  "a tree built with the system's 12.1 requires them instead of a copy"
