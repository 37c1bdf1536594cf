#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and runs each for a bounded time: the
# message decoders (msgs_fuzz_*), the client's reply parsers (client_fuzz_*) and the reader of
# parameter-value texts (oka_fuzz_*).
#   scripts/fuzz.sh             10 seconds per target
#   scripts/fuzz.sh 600         longer runs; the corpus in build-fuzz/corpus/ carries over between runs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
bash "$root/scripts/deps.sh"

# The preset fuzz of CMakePresets.json: clang, ASan + UBSan, the fuzz targets, in build-fuzz/.
build="$root/build-fuzz"
(cd "$root" && cmake --preset fuzz >/dev/null)
(cd "$root" && cmake --build --preset fuzz -j "$(nproc)")

# Seeds go into the corpus directories each time; libFuzzer keeps whatever it found on earlier runs.
"$build/tests/msgs/fuzz/msgs_fuzz_seeds" "$build/corpus"

status=0
for target in $(find "$build/tests" -type f -executable -name '*_fuzz_*' ! -name '*_fuzz_seeds' | sort); do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/crashes"
  echo "== $name (${seconds}s)"
  if ! "$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$build/crashes/$name-" -print_final_stats=1 >"$build/$name.log" 2>&1; then
    echo "FAILED: $name, see $build/$name.log"
    tail -n 30 "$build/$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$name.log" || true
  fi
done
exit $status
