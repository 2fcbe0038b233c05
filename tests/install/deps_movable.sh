#!/usr/bin/env bash
# The nv-codec-headers that scripts/setup.sh unpacked into .deps are found where .deps is,
# after it was copied or moved: a copy whose ffnvcodec.pc an older set-up wrote with the
# original's absolute prefix is rewritten by the next set-up, and a moved one needs none.
#   deps_movable.sh SOURCE_DIR DEPS_DIR
set -euo pipefail
source=$1
deps=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
[ -f "$deps/ffnvcodec/usr/share/pkgconfig/ffnvcodec.pc" ] ||
  fail "no nv-codec-headers in $deps/ffnvcodec: run scripts/setup.sh"
# Where pkg-config, reading the copy in DEPS, says the headers are.
headers_of() {
  realpath -m "$(PKG_CONFIG_PATH=$1/ffnvcodec/usr/share/pkgconfig PKG_CONFIG_LIBDIR= \
    pkg-config --variable=includedir ffnvcodec)"
}

mkdir "$work/copy"
cp -r "$deps/ffnvcodec" "$deps/ffnvcodec-system" "$work/copy/"
sed -i "s|^prefix=.*|prefix=$deps/ffnvcodec/usr|" "$work/copy/ffnvcodec/usr/share/pkgconfig/ffnvcodec.pc"
ZENTHO_DEPS_DIR=$work/copy "$source/scripts/setup.sh" >"$work/setup.log" 2>&1 ||
  { cat "$work/setup.log"; fail "scripts/setup.sh failed on the copy"; }
[ "$(headers_of "$work/copy")" = "$work/copy/ffnvcodec/usr/include" ] ||
  fail "after set-up the copy's ffnvcodec.pc names $(headers_of "$work/copy")"
mv "$work/copy" "$work/moved"
[ "$(headers_of "$work/moved")" = "$work/moved/ffnvcodec/usr/include" ] ||
  fail "the moved copy's ffnvcodec.pc names $(headers_of "$work/moved")"
echo "a copied .deps builds against its own nv-codec-headers after set-up, a moved one as it is"
