#!/usr/bin/env bash
# Runs every ```sh block of the given Markdown files, each in a fresh temporary folder with
# the build's tools first on PATH, so that the documentation cannot go stale. Blocks fenced
# as ```sh-norun show commands that the test command itself runs (building, installing):
# those are only checked, for their syntax and for naming scripts the repository has.
# The blocks of a file given as --top FILE are run as a reader runs them from the
# repository's top after the set-up: PATH as it is, build/default being this build and
# build/windows the Windows cross-build beside it, if there is one. Blocks fenced as
# ```sh windows need that cross-build: they run only for a file given as --windows FILE
# (from the top too), and then alone. A block fenced as ```sh top runs from the top in any
# file (a command the reader runs there, build/default/bin/...).
#   run_doc_commands.sh BIN_DIR [--top|--windows] FILE...
set -euo pipefail
bin=$(cd "$1" && pwd)
shift
failures=0
from_top=0
windows_only=0
# The repository's top, seen from a Markdown file in it or in its docs/.
top_of() {
  local dir
  dir=$(cd "$(dirname "$1")" && pwd)
  if [ -d "$dir/scripts" ]; then echo "$dir"; else dirname "$dir"; fi
}
for doc in "$@"; do
  if [ "$doc" = --top ]; then from_top=1; continue; fi
  if [ "$doc" = --windows ]; then from_top=1; windows_only=1; continue; fi
  blocks=$(mktemp -d)
  fence='sh[[:space:]]*'
  [ "$windows_only" -eq 0 ] || fence='sh windows[[:space:]]*'
  awk -v dir="$blocks" -v fence="^\`\`\`$fence\$" -v tops="$((1 - windows_only))" '
    $0 ~ fence { n++; file = sprintf("%s/%03d.sh", dir, n); inside = 1; next }
    tops && /^```sh top[[:space:]]*$/ { n++; file = sprintf("%s/top-%03d.sh", dir, n); inside = 1; next }
    /^```sh-norun[[:space:]]*$/ { m++; file = sprintf("%s/norun-%03d.sh", dir, m); inside = 1; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
  ' "$doc"
  top=$(top_of "$doc")
  for block in "$blocks"/norun-*.sh; do
    [ -e "$block" ] || continue
    problem=$(bash -n "$block" 2>&1) || true
    for script in $(grep -o '\(\./\)\?scripts/[A-Za-z0-9_.-]*' "$block" | sed 's|^\./||' | sort -u); do
      [ -x "$top/$script" ] || problem="$problem${problem:+; }$script is not an executable of $top"
    done
    if [ -n "$problem" ]; then
      echo "FAILED: a shown-only command block of $doc: $problem"
      sed 's/^/    /' "$block"
      failures=$((failures + 1))
    fi
    rm -f "$block"
  done
  for block in "$blocks"/*.sh; do
    [ -e "$block" ] || continue
    work=$(mktemp -d)
    path=$bin:$PATH
    block_from_top=$from_top
    case $(basename "$block") in top-*) block_from_top=1 ;; esac
    if [ "$block_from_top" -eq 1 ]; then
      mkdir "$work/build" && ln -s "$(dirname "$bin")" "$work/build/default"
      # The Windows cross-build beside it, for the blocks about that build.
      windows=$(dirname "$(dirname "$bin")")/windows
      [ ! -d "$windows" ] || [ "$windows" -ef "$(dirname "$bin")" ] || ln -s "$windows" "$work/build/windows"
      path=$PATH
    fi
    if ! (cd "$work" && PATH="$path" bash -euo pipefail "$block") >"$work.log" 2>&1; then
      echo "FAILED: a command block of $doc:"
      sed 's/^/    /' "$block"
      echo "  output:"
      sed 's/^/    /' "$work.log"
      failures=$((failures + 1))
    fi
    rm -rf "$work" "$work.log"
  done
  rm -rf "$blocks"
  from_top=0
  windows_only=0
done
[ "$failures" -eq 0 ] && echo "every command block ran"
exit "$failures"
