#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite.
#   scripts/test.sh                    plain build in build/
#   scripts/test.sh --sanitize thread  TSan build in build-thread/ (also: address)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done
bash "$root/scripts/deps.sh"

python=$(bash "$root/scripts/python.sh")
build="$root/build${sanitize:+-$sanitize}"
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DVARNIK_SANITIZE="$sanitize" \
  -DPython_EXECUTABLE="$python" -DPYTHON_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j "$jobs"

# Every suite runs in a private network namespace when the machine allows one, so no DDS traffic can
# leave the machine even if a whitelist were wrong. Without the privilege, the loopback whitelist alone holds.
run_isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && "$@"' _ "$@"
  else
    "$@"
  fi
}

status=0
run_isolated ctest --test-dir "$build" --output-on-failure -j "$jobs" "${ctest_args[@]}" || status=1

if [ -d "$root/tests/python" ] && ls "$root"/tests/python/test_*.py >/dev/null 2>&1; then
  # The interpreter of the build has no pip packages: Debian's pytest is pure Python and serves it.
  run_isolated env PYTHONPATH="$build/python:/usr/lib/python3/dist-packages" VARNIK_BUILD="$build" \
    "$python" -m pytest -q "$root/tests/python" || status=1
fi
exit $status
