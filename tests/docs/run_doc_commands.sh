#!/usr/bin/env bash
# Runs every ```sh block of the given Markdown files, each in a fresh temporary folder with
# the build's tools first on PATH, so that the documentation cannot go stale. Blocks fenced
# as ```sh-norun show commands that the test command itself runs (building, installing).
#   run_doc_commands.sh BIN_DIR FILE...
set -euo pipefail
bin=$1
shift
failures=0
for doc in "$@"; do
  blocks=$(mktemp -d)
  awk -v dir="$blocks" '
    /^```sh[[:space:]]*$/ { n++; file = sprintf("%s/%03d.sh", dir, n); inside = 1; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
  ' "$doc"
  for block in "$blocks"/*.sh; do
    [ -e "$block" ] || continue
    work=$(mktemp -d)
    if ! (cd "$work" && PATH="$bin:$PATH" bash -euo pipefail "$block") >"$work.log" 2>&1; then
      echo "FAILED: a command block of $doc:"
      sed 's/^/    /' "$block"
      echo "  output:"
      sed 's/^/    /' "$work.log"
      failures=$((failures + 1))
    fi
    rm -rf "$work" "$work.log"
  done
  rm -rf "$blocks"
done
[ "$failures" -eq 0 ] && echo "every command block ran"
exit "$failures"
