#!/usr/bin/env bash
# Prints the interpreter the Python module is built for: 3.12 when the machine has it, else the newest python3.
for cand in "$(pyenv root 2>/dev/null)"/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
  [ -x "$cand" ] && { echo "$cand"; exit 0; }
done
best=""
for cand in /usr/bin/python3.* /usr/local/bin/python3.* "$(pyenv root 2>/dev/null)"/versions/*/bin/python3.*; do
  case "$cand" in *-config|*m) continue ;; esac
  [ -x "$cand" ] || continue
  "$cand" -c 'import sys; assert sys.version_info >= (3, 8)' 2>/dev/null || continue
  v=$("$cand" -c 'import sys; print("%d%03d" % sys.version_info[:2])')
  if [ -z "$best" ] || [ "$v" -gt "${best%% *}" ]; then best="$v $cand"; fi
done
[ -n "$best" ] && echo "${best#* }" || command -v python3
