#!/usr/bin/env bash
# Builds the tree as Debian's package build does (dpkg-buildflags with every hardening
# feature, CPPFLAGS added to the compilers' flags as debhelper does, a multiarch libdir, the
# /usr prefix), warns of nothing, installs into a DESTDIR, and checks every shared object
# and program installed:
#   - a shared object in a public library folder has a SONAME;
#   - a file in a public library folder or in bin has no RUNPATH (the loader searches there);
#   - every other RUNPATH entry is a folder of the installed tree, none empty;
#   - every one carries RELRO, BIND_NOW and the stack protector (check_hardening.sh);
# then runs what was installed: nvprobe under the installed gpusim, and a host that writes a
# call stack, named by the library's private module.
#   package_build.sh SOURCE_DIR PREFIX_PATH
# PREFIX_PATH is where this build found nv-codec-headers (its CMAKE_PREFIX_PATH).
set -euo pipefail
source=$1
prefix_path=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=lib/$multiarch

# Debian's flags, as debhelper's cmake build system passes them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
cmake -S "$source" -B "$work/build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="$libdir" -DCMAKE_INSTALL_SYSCONFDIR=/etc \
  -DCMAKE_INSTALL_LOCALSTATEDIR=/var -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON -DCMAKE_PREFIX_PATH="$prefix_path" \
  -DZENTHO_BUILD_TESTS=OFF -DZENTHO_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "${ZENTHO_PACKAGE_BUILD_JOBS:-4}" >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; exit 1; }
warnings=$(grep -E 'warning:' "$work/build.log" || true)
[ -z "$warnings" ] || fail "the build with Debian's flags warns:"$'\n'"$warnings"
DESTDIR=$work/staging cmake --install "$work/build" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
usr=$work/staging/usr

runpath() { readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p'; }
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
problems=$work/problems
: >"$problems"
elves=()
while IFS= read -r file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  elves+=("$file")
  name=${file#"$work/staging"}
  folder=$(dirname "$file")
  case $folder in
    "$usr/$libdir" | "$usr/bin") public=1 ;;
    *) public=0 ;;
  esac
  if [ "$public" = 1 ] && [ "$folder" != "$usr/bin" ] && [ -z "$(soname "$file")" ]; then
    echo "$name: a shared object in a public library folder without a SONAME" >>"$problems"
  fi
  path=$(runpath "$file")
  if [ "$public" = 1 ] && [ -n "$path" ]; then
    echo "$name: RUNPATH '$path' where the loader searches anyway" >>"$problems"
  fi
  if [ -n "$path" ] && [[ ":$path:" == *::* ]]; then
    echo "$name: RUNPATH '$path' has an empty entry (the current directory)" >>"$problems"
  fi
  IFS=: read -r -a entries <<<"$path"
  for entry in "${entries[@]}"; do
    [ -z "$entry" ] && continue
    resolved=${entry//'$ORIGIN'/$folder}
    case $(realpath -m "$resolved") in
      "$work/staging"/*) [ -d "$resolved" ] ||
        echo "$name: RUNPATH entry '$entry' names no folder" >>"$problems" ;;
      *) echo "$name: RUNPATH entry '$entry' is outside the installed tree" >>"$problems" ;;
    esac
  done
done < <(find "$work/staging" -type f | sort)
[ "${#elves[@]}" -gt 0 ] || fail "the installation holds no shared object or program"
for expected in "$usr/$libdir/libZenthoNvidiaManager.so.1" "$usr/$libdir/zentho/libzentho_callstack_names.so" \
                "$usr/bin/nvprobe" "$usr/bin/gpusim"; do
  [ -e "$expected" ] || echo "${expected#"$work/staging"} is not installed" >>"$problems"
done
[ -s "$problems" ] && fail "$(cat "$problems")"
"$(dirname "$0")/check_hardening.sh" "${elves[@]}"

# What was installed runs: the loader finds the public libraries where the system's
# configuration would, the rest by the files' own RUNPATHs.
export LD_LIBRARY_PATH=$usr/$libdir
"$usr/bin/gpusim" run ampere-ga102 -- "$usr/bin/nvprobe" --json --require encoder >/dev/null ||
  fail "the installed nvprobe found no encoder under the installed gpusim"
cat >"$work/stack.cpp" <<'EOF'
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Foundation/Exception.h"

int main() {
    const std::string stack = Zentho::GetCallStack();
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    std::cout << (text.str().find("/zentho/libzentho_callstack_names.so") != std::string::npos)
              << ' ' << (stack.find(" main at ") != std::string::npos) << '\n' << stack << '\n';
}
EOF
c++ -std=c++17 -g $CXXFLAGS "$work/stack.cpp" -o "$work/stack" -I"$usr/include/zentho" \
  -L"$usr/$libdir" -lzentho_foundation $LDFLAGS ||
  fail "a host of the installed foundation library did not build"
got=$("$work/stack")
[ "${got%%$'\n'*}" = "1 1" ] ||
  fail "the installed library did not name a stack through its module in $libdir/zentho: $got"
echo "built with Debian's flags without a warning, installed to /usr with libdir $libdir:" \
  "${#elves[@]} shared objects and programs with SONAME, RUNPATH and hardening as they should;" \
  "the installed nvprobe, gpusim and call-stack module work"
