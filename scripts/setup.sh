#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine, and provides
# nv-codec-headers for NVENC SDK 12.1 (Debian 12 ships 11.1 only).
#
#   scripts/setup.sh            build and test dependencies
#   scripts/setup.sh --peers    also FFmpeg and GStreamer, the independent clients
#                               that check the driver simulator
#   scripts/setup.sh --bench    the peers and gnuplot, for bench/probe_vs_peers
#   scripts/setup.sh --real-driver
#                               also NVIDIA's 535 user-space driver libraries, which the
#                               tests load in place of the simulator's fakes
#
# The system's apt configuration is never changed: the 12.1 headers come from
# Debian 13, the driver libraries from Debian 12's non-free area, each through a
# private apt state kept under .deps/, fetched once and unpacked there, never installed;
# Debian 12's own nv-codec-headers (11.1), for a test, are unpacked there too. What is
# unpacked finds itself from its own place: .deps can be moved or copied.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=${ZENTHO_DEPS_DIR:-$repo/.deps}
with_peers=0
with_bench=0
with_real_driver=0
for arg in "$@"; do
  case $arg in
    --peers) with_peers=1 ;;
    --bench) with_peers=1; with_bench=1 ;;
    --real-driver) with_real_driver=1 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option '$arg'" >&2; exit 2 ;;
  esac
done

. "$repo/scripts/packages.sh"

packages=(g++ make cmake pkg-config git ca-certificates
  libgoogle-glog-dev libboost-dev libboost-stacktrace-dev
  libgtest-dev libgmock-dev googletest nlohmann-json3-dev libbenchmark-dev
  python3 python3-jsonschema groff-base)
[ "$with_peers" -eq 1 ] && packages+=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-bad)
[ "$with_bench" -eq 1 ] && packages+=(gnuplot-nox)

install_missing_packages setup "${packages[@]}"

# The unpacked ffnvcodec.pc (in usr/share/pkgconfig) finds its prefix, usr, from its own
# place, so that .deps can be moved or copied.
relative_codec_headers_prefix() {
  grep -qx 'prefix=${pcfiledir}/../..' "$1" || sed -i 's|^prefix=.*|prefix=${pcfiledir}/../..|' "$1"
}

# nv-codec-headers 12.1, unless the system or an earlier run has them.
fetch_codec_headers() {
  local prefix=$deps/ffnvcodec apt_dir=$deps/apt deb version
  if pkg-config --atleast-version=12.1 ffnvcodec 2>/dev/null; then
    return 0
  fi
  if [ -f "$prefix/usr/share/pkgconfig/ffnvcodec.pc" ]; then
    # An earlier run's copy found its prefix from where it was unpacked: a moved or copied
    # .deps would build against the other tree's headers. Relative to the file instead.
    relative_codec_headers_prefix "$prefix/usr/share/pkgconfig/ffnvcodec.pc"
    return 0
  fi

  private_apt_state "$apt_dir" deb trixie

  # Any 12.1.x will do: the archive replaces point releases, so no one version is pinned.
  deb=$(ls "$apt_dir"/libffmpeg-nvenc-dev_12.1.*_all.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    echo "setup: fetching nv-codec-headers 12.1 from Debian 13"
    if ! apt-get "${private_apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
      echo "setup: cannot reach Debian's package archive (deb.debian.org) to fetch" \
           "libffmpeg-nvenc-dev 12.1; see $apt_dir/update.log" >&2
      exit 1
    fi
    # madison lists the newest first.
    version=$(apt-cache "${private_apt_options[@]}" madison libffmpeg-nvenc-dev |
      awk -F' *[|] *' '$2 ~ /^12[.]1[.]/ { print $2; exit }')
    if [ -z "$version" ]; then
      echo "setup: Debian 13 serves no libffmpeg-nvenc-dev 12.1.x; it has:" \
           "$(apt-cache "${private_apt_options[@]}" madison libffmpeg-nvenc-dev | awk -F' *[|] *' '{ print $2 }' |
              tr '\n' ' ')" >&2
      exit 1
    fi
    if ! (cd "$apt_dir" && apt-get "${private_apt_options[@]}" -qq download "libffmpeg-nvenc-dev=$version") \
         >"$apt_dir/download.log" 2>&1; then
      echo "setup: cannot download libffmpeg-nvenc-dev $version; see $apt_dir/download.log" >&2
      exit 1
    fi
    deb=$(ls "$apt_dir"/libffmpeg-nvenc-dev_12.1.*_all.deb | head -n 1)
  fi
  rm -rf "$prefix"
  dpkg -x "$deb" "$prefix"
  # The packaged .pc file says prefix=/usr; point it at the unpacked copy.
  relative_codec_headers_prefix "$prefix/usr/share/pkgconfig/ffnvcodec.pc"
  echo "setup: nv-codec-headers in $prefix/usr"
}

# Debian 12's own nv-codec-headers (11.1), unpacked into .deps/ffnvcodec-system/, never
# installed: the install tests build a host that has them as its system's, against the
# package, which must leave that host's <ffnvcodec/...> includes meaning 11.1.
fetch_system_codec_headers() {
  local dir=$deps/ffnvcodec-system apt_dir=$deps/apt-system deb version
  [ -f "$dir/usr/include/ffnvcodec/nvEncodeAPI.h" ] && return 0
  mkdir -p "$apt_dir"
  version=$(apt-cache madison libffmpeg-nvenc-dev | awk -F' *[|] *' '$2 ~ /^11[.]/ { print $2; exit }')
  if [ -z "$version" ]; then
    echo "setup: this system's archive serves no libffmpeg-nvenc-dev 11.x (apt-get update?)" >&2
    exit 1
  fi
  if ! (cd "$apt_dir" && apt-get -qq download "libffmpeg-nvenc-dev=$version") >"$apt_dir/download.log" 2>&1; then
    echo "setup: cannot download libffmpeg-nvenc-dev $version; see $apt_dir/download.log" >&2
    exit 1
  fi
  deb=$(ls "$apt_dir"/libffmpeg-nvenc-dev_*_all.deb | head -n 1)
  rm -rf "$dir"
  dpkg -x "$deb" "$dir"
  echo "setup: Debian's nv-codec-headers $version in $dir/usr/include"
}

# NVIDIA's 535 user-space driver libraries (libcuda.so.1, libnvcuvid.so.1,
# libnvidia-encode.so.1, libnvidia-ml.so.1 and the PTX compiler libcuda loads), unpacked into
# .deps/nvidia-driver/; the tests put lib/ there first on the library path. Without a GPU and
# its kernel module they load and fail as on a machine whose module is missing.
fetch_real_driver() {
  local dir=$deps/nvidia-driver apt_dir=$deps/apt-nvidia version package unpacked
  local packages=(libcuda1 libnvcuvid1 libnvidia-encode1 libnvidia-ml1 libnvidia-ptxjitcompiler1)
  [ -f "$dir/VERSION" ] && return 0
  mkdir -p "$deps"
  # One fetch at a time: every worktree of the repository may share .deps/.
  exec 9>"$deps/.nvidia-driver.lock"
  flock 9
  if [ -f "$dir/VERSION" ]; then
    exec 9>&-
    return 0
  fi
  private_apt_state "$apt_dir" deb bookworm "main non-free"
  echo "setup: fetching NVIDIA's 535 driver libraries from Debian 12 (non-free)"
  if ! apt-get "${private_apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
    echo "setup: cannot reach Debian's package archive (deb.debian.org) to fetch" \
         "${packages[*]}; see $apt_dir/update.log" >&2
    exit 1
  fi
  # Any 535.x will do, as long as every package has the same one (they are one driver).
  version=$(apt-cache "${private_apt_options[@]}" madison libcuda1 |
    awk -F' *[|] *' '$2 ~ /^535[.]/ { print $2; exit }')
  if [ -z "$version" ]; then
    echo "setup: Debian 12 non-free serves no libcuda1 535.x" >&2
    exit 1
  fi
  rm -f "$apt_dir"/*.deb
  # apt checks every package against the archive's signed checksums.
  if ! (cd "$apt_dir" && apt-get "${private_apt_options[@]}" -qq download \
          "${packages[@]/%/=$version}") >"$apt_dir/download.log" 2>&1; then
    echo "setup: cannot download ${packages[*]} $version; see $apt_dir/download.log" >&2
    exit 1
  fi
  unpacked=$deps/nvidia-driver.partial
  rm -rf "$unpacked"
  for package in "${packages[@]}"; do
    dpkg -x "$apt_dir/${package}_${version}_amd64.deb" "$unpacked"
  done
  # One folder with the sonames; the licences stay in usr/share/doc.
  mv "$unpacked/usr/lib/x86_64-linux-gnu/nvidia/current" "$unpacked/lib"
  rm -rf "$unpacked/usr/lib"
  echo "$version" >"$unpacked/VERSION"
  rm -rf "$dir"
  mv "$unpacked" "$dir"
  exec 9>&-
  echo "setup: NVIDIA driver libraries $version in $dir/lib"
}

fetch_codec_headers
fetch_system_codec_headers
[ "$with_real_driver" -eq 1 ] && fetch_real_driver
exit 0
