#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small host program
# against it twice, with the lines docs/integration.md gives under "Linking": once through
# find_package (configured with nothing but CMAKE_PREFIX_PATH, and no find_package of its
# own for glog or Boost), once through pkg-config. Then checks what else the prefix holds
# (nvprobe's schema, man pages, completion, licences, change log), and installs again into
# /usr under a DESTDIR, as a distribution's package build does, for the RUNPATHs.
#   install_and_consume.sh BUILD_DIR SOURCE_DIR
# CONSUMER_FLAGS are added to the consumer's compile and link (a sanitized build's flags,
# which a program linking sanitized libraries needs too).
set -euo pipefail
flags=${CONSUMER_FLAGS:-}
build=$1
source=$2
doc=$source/docs/integration.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# Nothing of this machine's own set-up may help the consumers find what the prefix lacks.
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH

fail() { echo "$*"; exit 1; }

# The fenced block of docs/integration.md's "Linking" section that starts with ```$1 and
# contains $2.
linking_block() {
  awk -v fence="$1" -v needle="$2" '
    /^## / { linking = ($0 == "## Linking") }
    linking && $0 == "```" fence { inside = 1; text = ""; next }
    inside && /^```/ { inside = 0; if (index(text, needle)) { printf "%s", text; exit } next }
    inside { text = text $0 "\n" }
  ' "$doc"
}

cmake --install "$build" --prefix "$prefix" >/dev/null
# The installed tree is self-contained: no link leads out of it (into the build machine's
# set-up, say).
while IFS= read -r link; do
  case $(realpath -m "$link") in
    "$(realpath "$prefix")"/*) ;;
    *) fail "${link#"$prefix"/} links out of the installed tree, to $(readlink "$link")" ;;
  esac
done < <(find "$prefix" -type l)

# An empty file-system root: a machine without display adapters, whatever this one has.
export ZENTHO_FSROOT=$work/root
mkdir -p "$ZENTHO_FSROOT"
expected='initialized=0 gpu_index=0 possible_decoders=7
cuda=Cuda lb is not loaded yet
what=Cuda lb is not loaded yet'

# find_package: the consumer's CMakeLists.txt holds the documented lines, word for word.
cmake_lines=$(linking_block cmake find_package)
[ -n "$cmake_lines" ] || fail "no CMake block in the Linking section of $doc"
while IFS= read -r line; do
  grep -qxF -- "$line" "$source/tests/install/consumer/CMakeLists.txt" ||
    fail "tests/install/consumer/CMakeLists.txt lacks the documented line: $line"
done <<<"$cmake_lines"
CXXFLAGS=$flags LDFLAGS=$flags cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
[ "$(grep -c 'find_package' "$source/tests/install/consumer/CMakeLists.txt")" = 1 ] ||
  fail "tests/install/consumer/CMakeLists.txt must find nothing but ZenthoNvidiaManager"
cmake --build "$work/cmake-build" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
got=$("$work/cmake-build/myhost" 2>"$work/log")
[ "$got" = "$expected" ] || { echo "find_package consumer printed:"; echo "$got"; exit 1; }
# A host without one of the dependencies is told which one, and what to install.
for dependency in glog Boost; do
  if cmake -S "$source/tests/install/consumer" -B "$work/without-$dependency" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_$dependency=ON \
      >"$work/cmake.log" 2>&1; then
    fail "the consumer configured without $dependency"
  fi
  # CMake wraps the message: compared with its blanks and line ends folded.
  tr -s ' \n' ' ' <"$work/cmake.log" |
    grep -q "ZenthoNvidiaManager needs $dependency [0-9.]* or newer, which was not found. On Debian: apt install" ||
    { echo "without $dependency, CMake said:"; cat "$work/cmake.log"; exit 1; }
done

# pkg-config: the documented commands, run as written with PREFIX standing for the prefix.
pc_commands=$(linking_block sh-norun "pkg-config --cflags")
[ -n "$pc_commands" ] || fail "no pkg-config block in the Linking section of $doc"
mkdir "$work/pc" && cp "$source/tests/install/consumer/consumer.cpp" "$work/pc/host.cpp"
(
  cd "$work/pc"
  c++() { command c++ $flags "$@"; }
  eval "${pc_commands//PREFIX/$prefix}"
) >"$work/pc.log" 2>&1 || { echo "the documented pkg-config commands failed:"; cat "$work/pc.log"; exit 1; }
got=$("$work/pc/host" 2>"$work/log")
[ "$got" = "$expected" ] || { echo "pkg-config consumer printed:"; echo "$got"; exit 1; }

# The installed simulator, its fake driver and profiles work from the prefix too: the same
# consumer on a simulated GPU machine, and the installed nvprobe.
got=$("$prefix/bin/gpusim" run ampere-ga102 -- "$work/cmake-build/myhost" 2>"$work/log")
[ "${got%%$'\n'*}" = "initialized=1 gpu_index=0 possible_decoders=7" ] ||
  { echo "consumer under the installed gpusim printed:"; echo "$got"; cat "$work/log"; exit 1; }
grep -q "Status of NVidia GPU Acceleration:" "$work/log" ||
  { echo "the consumer's glog output holds no status report:"; cat "$work/log"; exit 1; }
"$prefix/bin/gpusim" run ampere-ga102 -- "$prefix/bin/nvprobe" --json --require encoder >/dev/null ||
  { echo "installed nvprobe found no encoder on the simulated machine"; exit 1; }

# The out-of-process probe client, through find_package and pkg-config, runs the nvprobe
# installed beside it: on no hardware, and on the installed simulator's GPU machine.
client=$source/tests/install/client_consumer
CXXFLAGS=$flags LDFLAGS=$flags cmake -S "$client" -B "$work/client-build" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/client-build" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
PKG_CONFIG_PATH=$prefix/lib/pkgconfig command c++ -std=c++17 $flags "$client/client_consumer.cpp" \
  -o "$work/pc-client" $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs \
  zentho-nvidia-probe-client) -Wl,-rpath,"$prefix/lib" >"$work/pc.log" 2>&1 ||
  { echo "the pkg-config client consumer did not build:"; cat "$work/pc.log"; exit 1; }
for consumer in "$work/client-build/client_consumer" "$work/pc-client"; do
  got=$("$consumer")
  [ "$got" = "answered=1 initialized=0 encoder=0" ] ||
    { echo "$consumer printed:"; echo "$got"; exit 1; }
  got=$("$prefix/bin/gpusim" run ampere-ga102 -- "$consumer")
  [ "$got" = "answered=1 initialized=1 encoder=1" ] ||
    { echo "$consumer under the installed gpusim printed:"; echo "$got"; exit 1; }
done
# The schema, manual pages and bash completion, where Debian keeps them. A page renders
# without warnings and names every option its command's --help lists; a completion offers
# the options, and for gpusim the bundled profiles.
[ -f "$prefix/share/zentho/nvprobe.schema.json" ] || fail "the prefix lacks share/zentho/nvprobe.schema.json"
for command in nvprobe gpusim; do
  page=$prefix/share/man/man1/$command.1
  [ -f "$page" ] || fail "the prefix lacks share/man/man1/$command.1"
  warnings=$(groff -man -Tascii -ww -z "$page" 2>&1) || true
  [ -z "$warnings" ] || fail "$command.1 renders with warnings: $warnings"
  rendered=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
  for option in $("$prefix/bin/$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$option" <<<"$rendered" || fail "$command.1 does not describe $option"
  done
  if [ "$command" = gpusim ]; then
    # Every variable through which gpusim, its fakes and their users meet.
    for variable in $(grep -o '"GPUSIM_[A-Z_]*"' "$source/sim/core/Variables.h" | tr -d '"'); do
      grep -qw -- "$variable" <<<"$rendered" || fail "gpusim.1 does not describe $variable"
    done
  fi
  [ -f "$prefix/share/bash-completion/completions/$command" ] ||
    fail "the prefix lacks share/bash-completion/completions/$command"
done
# What completing the last of WORDS offers, with the completion FILE loaded: complete_words
# FILE WORD...
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
           function=$(complete -p "$(basename "$1")" | sed "s/.*-F \([^ ]*\).*/\1/")
           "$function"; echo "${COMPREPLY[*]}"' _ "$@"
}
completions=$prefix/share/bash-completion/completions
[ "$(complete_words "$completions/nvprobe" nvprobe --j)" = "--json" ] ||
  fail "nvprobe's completion does not offer --json"
[ "$(complete_words "$completions/nvprobe" nvprobe --require '')" = "encoder decoder cuda" ] ||
  fail "nvprobe's completion does not offer the requirements"
grep -qw ampere-ga102 <<<"$(complete_words "$completions/gpusim" "$prefix/bin/gpusim" run amp)" ||
  fail "gpusim's completion does not offer the bundled profiles"

# The licences: the library's (Apache-2.0) with its change log, whose first release is this
# one, and nv-codec-headers' (MIT) beside the headers it covers.
docdir=$prefix/share/doc/ZenthoNvidiaManager
grep -q "Apache License" "$docdir/LICENSE" 2>/dev/null || fail "the prefix lacks the Apache-2.0 LICENSE in $docdir"
cmp -s "$docdir/LICENSE" "$source/LICENSE" || fail "$docdir/LICENSE is not the repository's LICENSE"
version=$("$prefix/bin/nvprobe" --version | awk '{print $2}')
first_release=$(grep -m1 '^## ' "$docdir/CHANGELOG.md" 2>/dev/null || true)
[[ $first_release == "## $version "* ]] ||
  fail "CHANGELOG.md's newest entry is '$first_release', not this release ($version)"
grep -q "Permission is hereby granted" "$prefix/include/zentho/nv-codec-headers/ffnvcodec/LICENSE" 2>/dev/null ||
  fail "the prefix lacks nv-codec-headers' MIT licence in include/zentho/nv-codec-headers/ffnvcodec"

# RUNPATH: in a prefix of its own "$ORIGIN" for the library, which finds the two beside
# it (the consumers above rely on it), "$ORIGIN/../lib" for nvprobe; none in /usr, whose
# lib folder the dynamic loader searches anyway.
runpath() { readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p'; }
[ "$(runpath "$prefix/bin/nvprobe")" = '$ORIGIN/../lib' ] ||
  fail "nvprobe in $prefix has the RUNPATH '$(runpath "$prefix/bin/nvprobe")'"
[ "$(runpath "$prefix/lib/libZenthoNvidiaManager.so.1")" = '$ORIGIN' ] ||
  fail "the library in $prefix has the RUNPATH '$(runpath "$prefix/lib/libZenthoNvidiaManager.so.1")'"
# Whatever RUNPATH a file keeps (the simulator's fakes find its core beside them) names
# folders that exist, in either install.
dangling_runpaths() {
  local file entry
  for file in $(find "$1" -type f \( -name '*.so*' -o -path '*/bin/*' \)); do
    for entry in $(runpath "$file" | tr ':' ' '); do
      entry=${entry//'$ORIGIN'/$(dirname "$file")}
      [ -d "$entry" ] || echo "${file#$work/} has the RUNPATH entry '$entry', which is no folder"
    done
  done
}
DESTDIR=$work/staging cmake --install "$build" --prefix /usr >/dev/null
usr=$work/staging/usr
for tree in "$prefix" "$usr"; do
  dangling=$(dangling_runpaths "$tree")
  [ -z "$dangling" ] || fail "$dangling"
done
checked=0
for file in "$usr"/lib/*.so.* "$usr"/lib/zentho/*.so "$usr"/bin/*; do
  [ -L "$file" ] && continue
  [ -n "$(runpath "$file")" ] && fail "${file#$work/staging} has the RUNPATH '$(runpath "$file")'"
  checked=$((checked + 1))
done
[ -f "$usr/lib/libZenthoNvidiaManager.so.1.0.0" ] && [ -f "$usr/bin/nvprobe" ] ||
  fail "the /usr install lacks the library or nvprobe"
got=$(LD_LIBRARY_PATH=$usr/lib "$usr/bin/nvprobe" --version)
[ "$got" = "nvprobe $version" ] || fail "the /usr install's nvprobe printed '$got'"

echo "both consumers and the client's built and ran against $prefix, also under its gpusim;" \
  "schema, manual pages, completion and licences installed; no RUNPATH in /usr ($checked files)"
