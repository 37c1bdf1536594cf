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
# Every phase prints its wall time as it ends, and the run ends with a table of them, so a slow phase or a cold
# compiler cache shows in the log.
run_start=$(date +%s)
phase_names=()
phase_seconds=()
phase_results=()
# phase <name> <command...>: runs the command as one timed phase; returns its status.
phase() {
  local name="$1"; shift
  local start rc=0
  start=$(date +%s)
  echo "== $name"
  "$@" || rc=$?
  local seconds=$(( $(date +%s) - start ))
  local result=ok
  [ $rc = 0 ] || result="failed ($rc)"
  echo "== $name: ${seconds} s, $result"
  phase_names+=("$name")
  phase_seconds+=("$seconds")
  phase_results+=("$result")
  return $rc
}
summary() {
  echo "== phase times"
  local i
  for i in "${!phase_names[@]}"; do
    printf '%-40s %6d s  %s\n' "${phase_names[$i]}" "${phase_seconds[$i]}" "${phase_results[$i]}"
  done
  printf '%-40s %6d s\n' "total" $(( $(date +%s) - run_start ))
}
trap summary EXIT

phase "install" bash "$root/scripts/deps.sh"
# The format comes first: an unformatted source fails the run before anything is built.
phase "format" bash "$root/scripts/check_format.sh"

python=$(bash "$root/scripts/python.sh")
jobs=$(nproc)
# The compiler cache's counters start at zero, so the statistics printed after each build are this run's.
have_ccache=0
if command -v ccache >/dev/null; then
  have_ccache=1
  ccache -z >/dev/null
fi

# Every suite runs in a private network namespace when the machine allows one, so no DDS traffic can
# leave the machine even if a whitelist were wrong. Without the privilege, the loopback whitelist alone holds.
run_isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && "$@"' _ "$@"
  else
    "$@"
  fi
}

# build <preset>: configures and builds the preset of that name in CMakePresets.json.
build() {
  local preset="$1"
  (cd "$root" && cmake --preset "$preset" -DPython_EXECUTABLE="$python" -DPYTHON_EXECUTABLE="$python" >/dev/null)
  (cd "$root" && cmake --build --preset "$preset" -j "$jobs")
}

# The suites spend most of their time waiting on the network and on simulated arms, so ctest runs several
# cases per core; programs that time reactions or follow a moving arm are marked to run alone
# (RUN_ALONE in tests/CMakeLists.txt). Sanitized cases use more of the processor each, so fewer run at once:
# under ThreadSanitizer a case keeps its core busy, and more than one per core only slows every case down.
ctest_parallel() {
  case "$1" in
    plain) echo $(( jobs * 4 )) ;;
    address) echo $(( jobs * 2 )) ;;
    *) echo "$jobs" ;;
  esac
}

# build_and_test <sanitizer> [ctest args...]: the preset of that name (plain when empty), built in its own
# directory, then its C++ suites and, for the plain build, the Python suite.
build_and_test() {
  local san="$1"; shift
  local preset="${san:-plain}"
  local build_dir="$root/build${san:+-$san}"
  phase "build $preset" build "$preset" || return 1
  [ $have_ccache = 0 ] || ccache -s
  local status=0
  phase "ctest $preset" run_isolated ctest --test-dir "$build_dir" --output-on-failure \
    -j "$(ctest_parallel "$preset")" "$@" || status=1
  if [ -z "$san" ] && [ -d "$root/tests/python" ] && ls "$root"/tests/python/test_*.py >/dev/null 2>&1; then
    # The interpreter of the build has no pip packages: Debian's pytest is pure Python and serves it.
    phase "pytest" run_isolated env PYTHONPATH="$build_dir/python:/usr/lib/python3/dist-packages" \
      VARNIK_BUILD="$build_dir" "$python" -m pytest -q "$root/tests/python" || status=1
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
  build_and_test address "${ctest_args[@]}" || status=1
  build_and_test thread -L threaded || status=1
  # Message decoders and reply parsers under the fuzzer: the build is a phase of its own.
  if phase "build fuzz" build fuzz; then
    [ $have_ccache = 0 ] || ccache -s
    phase "fuzz" bash "$root/scripts/fuzz.sh" 5 || status=1
  else
    status=1
  fi
fi
exit $status
