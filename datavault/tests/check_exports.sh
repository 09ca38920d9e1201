#!/usr/bin/env bash
# libDataVault.so must export exactly the members of its four classes, by name, and nothing else
# of ours (no helpers, no libstdc++ instantiations). Names are compared, not counts: g++ emits two
# symbols for each constructor and destructor.
set -euo pipefail
lib=$1 expected=$2
actual=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3- |
  sed 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' |
  LC_ALL=C sort -u)
if ! diff -u <(LC_ALL=C sort -u "$expected") <(printf '%s\n' "$actual"); then
  echo "exports of $lib differ from $expected (- missing, + unexpected)" >&2
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) member names exported, as expected"
