#!/usr/bin/env bash
# Installs what the Windows x86-64 cross-build and its tests under Wine need on a
# Debian 12 machine, after scripts/setup.sh:
#   - the MinGW-w64 cross compiler (the posix-thread variant: the win32 one lacks
#     std::mutex), clang for the one file that needs structured exception handling,
#     and wine64 to run the tests;
#   - glog and googletest cross-built from Debian's own sources into .deps/windows
#     (glog's source package through a private apt state that leaves the system's
#     apt untouched, googletest from /usr/src/googletest);
#   - the header-only dependencies (Boost, nlohmann-json, nv-codec-headers 12.1) made
#     visible to the cross-build without exposing the rest of /usr/include.
# Idempotent: a second run only checks. Options are those of scripts/setup.sh.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=${ZENTHO_DEPS_DIR:-$repo/.deps}
prefix=$deps/windows
toolchain=$repo/cmake/toolchains/mingw-w64-x86_64.cmake
glog_version=0.6.0-2

fail() {
  echo "setup-windows: $*" >&2
  exit 1
}

. "$repo/scripts/packages.sh"

"$repo/scripts/setup.sh" "$@"

packages=(g++-mingw-w64-x86-64-posix clang wine64 dpkg-dev cmake make googletest
  libboost-dev nlohmann-json3-dev)
install_missing_packages setup-windows "${packages[@]}"
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  fail "x86_64-w64-mingw32-g++-posix is missing after installing g++-mingw-w64-x86-64-posix"

# Header-only dependencies: links to exactly these folders, so that the cross-build
# never sees the Linux C library's headers.
ffnv=$deps/ffnvcodec/usr
if pkg-config --atleast-version=12.1 ffnvcodec 2>/dev/null; then
  ffnv=$(pkg-config --variable=prefix ffnvcodec)
fi
[ -d "$ffnv/include/ffnvcodec" ] || fail "nv-codec-headers 12.1 not found (scripts/setup.sh provides them)"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/share/cmake"
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
if [ "$ffnv" = "$deps/ffnvcodec/usr" ]; then
  # Within .deps: relative, so that a moved .deps keeps its own headers.
  ln -sfn ../../ffnvcodec/usr/include/ffnvcodec "$prefix/include/ffnvcodec"
else
  ln -sfn "$ffnv/include/ffnvcodec" "$prefix/include/ffnvcodec"
fi
# nlohmann-json's package files find the headers relative to themselves.
rm -rf "$prefix/share/cmake/nlohmann_json"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
ffnv_version=$(sed -n 's/^Version: *//p' "$ffnv/share/pkgconfig/ffnvcodec.pc" 2>/dev/null ||
  pkg-config --modversion ffnvcodec)
# Found from its own place, as the rest of .deps, which can be moved.
cat > "$prefix/lib/pkgconfig/ffnvcodec.pc" <<PC
prefix=\${pcfiledir}/../..
includedir=\${prefix}/include

Name: ffnvcodec
Description: FFmpeg version of Nvidia Codec SDK headers
Version: $ffnv_version
Cflags: -I\${includedir}
PC

cross_build() {  # source-dir build-dir [cmake options]
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$build.log" 2>&1 &&
    cmake --build "$build" -j "$(nproc)" >>"$build.log" 2>&1 &&
    cmake --install "$build" >>"$build.log" 2>&1
}

# glog 0.6 from Debian's source package.
if [ ! -f "$prefix/lib/cmake/glog/glog-config.cmake" ]; then
  apt_dir=$deps/apt-src
  mkdir -p "$apt_dir/src"
  private_apt_state "$apt_dir" deb-src bookworm
  glog_src=$(ls -d "$apt_dir"/src/google-glog-0.6.0 2>/dev/null || true)
  if [ -z "$glog_src" ]; then
    echo "setup-windows: fetching glog $glog_version's source from Debian"
    apt-get "${private_apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1 ||
      fail "cannot reach Debian's package archive (deb.debian.org) for glog's source; see $apt_dir/update.log"
    (cd "$apt_dir/src" && apt-get "${private_apt_options[@]}" -qq source "google-glog=$glog_version") \
      >"$apt_dir/source.log" 2>&1 ||
      fail "cannot fetch google-glog $glog_version's source; see $apt_dir/source.log"
    glog_src=$apt_dir/src/google-glog-0.6.0
  fi
  echo "setup-windows: cross-building glog"
  rm -rf "$deps/build-glog"
  cross_build "$glog_src" "$deps/build-glog" -DBUILD_SHARED_LIBS=ON -DWITH_GFLAGS=OFF \
    -DWITH_GTEST=OFF -DWITH_UNWIND=OFF -DBUILD_TESTING=OFF ||
    fail "cross-building glog failed; see $deps/build-glog.log"
  rm -rf "$deps/build-glog"
fi

# googletest from the copy Debian ships for building against.
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  [ -f /usr/src/googletest/CMakeLists.txt ] || fail "/usr/src/googletest is missing (package googletest)"
  echo "setup-windows: cross-building googletest"
  rm -rf "$deps/build-gtest"
  cross_build /usr/src/googletest "$deps/build-gtest" -Dgtest_disable_pthreads=OFF ||
    fail "cross-building googletest failed; see $deps/build-gtest.log"
  rm -rf "$deps/build-gtest"
fi
