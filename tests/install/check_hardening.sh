#!/usr/bin/env bash
# Every FILE (an ELF shared object or program) carries what a distribution's hardened build
# gives it: relocations read-only after start (RELRO), bound at start (BIND_NOW, without
# which RELRO leaves the procedure linkage table writable), and the stack protector
# (a reference to __stack_chk_fail).
#   check_hardening.sh FILE...
set -euo pipefail
failures=()
for file in "$@"; do
  missing=()
  # Read whole before searching: grep -q ending early would fail the pipe.
  segments=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  symbols=$(readelf --dyn-syms -W "$file")
  grep -q 'GNU_RELRO' <<<"$segments" || missing+=(RELRO)
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || missing+=(BIND_NOW)
  grep -q ' __stack_chk_fail' <<<"$symbols" || missing+=("stack protector")
  [ "${#missing[@]}" -eq 0 ] || failures+=("$file: no ${missing[*]}")
done
if [ "${#failures[@]}" -gt 0 ]; then
  printf '%s\n' "${failures[@]}"
  exit 1
fi
echo "RELRO, BIND_NOW and the stack protector in all $# files"
