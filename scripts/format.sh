#!/usr/bin/env bash
# Formats every C and C++ file of the project with .clang-format, using the
# clang-format of Debian 12 (clang-format 14; other versions format a little
# differently).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; fails and shows where a file differs
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages format

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

# The project's own sources, tracked or not yet committed (no build trees,
# no fuzz corpus).
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  '*.c' '*.h' '*.cc' '*.cpp' '*.hpp' | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "format.sh: no C or C++ files found" >&2; exit 1; }

if [ "$check" = 1 ]; then
  clang-format --style=file --dry-run --Werror "${files[@]}"
  echo "format.sh: ${#files[@]} files formatted as .clang-format says"
else
  clang-format --style=file -i "${files[@]}"
fi
