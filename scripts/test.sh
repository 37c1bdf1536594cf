#!/usr/bin/env bash
# Installs what is missing, checks the format of every C++ source, builds everything and runs every test
# suite.
#   scripts/test.sh                     everything: plain build and all suites (ctest, pytest), then every
#                                       C++ suite under ASan + UBSan, the threaded suites under
#                                       ThreadSanitizer, then each fuzz target (message decoders, reply
#                                       parsers) briefly
#   scripts/test.sh --quick             the plain build and all suites only
#   scripts/test.sh --sanitize thread   one sanitizer build (thread, or address for ASan+UBSan) in
#                                       build-<name>/ and all its C++ suites
# Further arguments go to ctest, e.g. -R Client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
quick=0
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done
bash "$root/scripts/deps.sh"
# The format comes first: an unformatted source fails the run before anything is built.
bash "$root/scripts/check_format.sh"

python=$(bash "$root/scripts/python.sh")
jobs=$(nproc)

# Every suite runs in a private network namespace when the machine allows one, so no DDS traffic can
# leave the machine even if a whitelist were wrong. Without the privilege, the loopback whitelist alone holds.
run_isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && "$@"' _ "$@"
  else
    "$@"
  fi
}

# build_and_test <sanitizer> [ctest args...]: the configuration is the preset of that name in
# CMakePresets.json (plain when empty), built in its own directory.
build_and_test() {
  local san="$1"; shift
  local preset="${san:-plain}"
  local build="$root/build${san:+-$san}"
  (cd "$root" && cmake --preset "$preset" -DPython_EXECUTABLE="$python" -DPYTHON_EXECUTABLE="$python" >/dev/null)
  (cd "$root" && cmake --build --preset "$preset" -j "$jobs")
  local status=0
  # Sanitized suites run slower and with fewer at once: the library's own threads multiply under them.
  local par=$jobs
  [ -n "$san" ] && par=$(( (jobs + 1) / 2 ))
  run_isolated ctest --test-dir "$build" --output-on-failure -j "$par" "$@" || status=1
  if [ -z "$san" ] && [ -d "$root/tests/python" ] && ls "$root"/tests/python/test_*.py >/dev/null 2>&1; then
    # The interpreter of the build has no pip packages: Debian's pytest is pure Python and serves it.
    run_isolated env PYTHONPATH="$build/python:/usr/lib/python3/dist-packages" VARNIK_BUILD="$build" \
      "$python" -m pytest -q "$root/tests/python" || status=1
  fi
  return $status
}

status=0
if [ -n "$sanitize" ]; then
  build_and_test "$sanitize" "${ctest_args[@]}" || status=1
  exit $status
fi

build_and_test "" "${ctest_args[@]}" || status=1
if [ $quick = 0 ]; then
  echo "== every C++ suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  build_and_test address "${ctest_args[@]}" || status=1
  echo "== threaded suites under ThreadSanitizer"
  build_and_test thread -L threaded || status=1
  echo "== message decoders and reply parsers under the fuzzer"
  bash "$root/scripts/fuzz.sh" 5 || status=1
fi
exit $status
