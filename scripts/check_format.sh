#!/usr/bin/env bash
# Fails when a C++ source of ours differs from what the root .clang-format makes of it, and names the files.
# Only files under version control are checked: the message code generated into the build trees is left
# out, and so are files not yet added. Fix with: clang-format -i <file>...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "clang-format is missing: run scripts/deps.sh" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  exit 0
fi
# clang-format reports each differing file as "<file>:<line>:<col>: error: code should be clang-formatted".
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" \
  | xargs -0 -n 20 -P 4 clang-format --style=file --dry-run --Werror 2>&1 >/dev/null \
  | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted by .clang-format (run clang-format -i on them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files checked"
