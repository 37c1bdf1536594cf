#!/usr/bin/env bash
# Runs examples/demo.py against two simulated arms on the loopback interface.
# Installs what is missing, builds armsim and the Python modules in build/ (the same configuration as
# scripts/test.sh, so the two share the build), starts armsim, runs the demo and stops armsim again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"

python=$(bash "$root/scripts/python.sh")
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DVARNIK_SANITIZE="" \
  -DPython_EXECUTABLE="$python" -DPYTHON_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j "$(nproc)" --target armsim varnikzolt varnikoka

# Serial numbers of our own, so that the demo does not talk to arms of another run on this machine.
serials=("Zerak4-$$01" "Zerak4-$$02")
armsim_log=$(mktemp)
urdf_dir=$(mktemp -d)
armsim_pid=""
stop_armsim() {
  if [ -n "$armsim_pid" ] && kill -0 "$armsim_pid" 2>/dev/null; then
    kill -TERM "$armsim_pid" 2>/dev/null || true
    wait "$armsim_pid" 2>/dev/null || true
  fi
  rm -f "$armsim_log"
  rm -rf "$urdf_dir"
}
trap stop_armsim EXIT
trap 'exit 130' INT TERM

# The self-collision monitor reads the arms' URDF and meshes from files: the ones the simulated arms hand out.
"$build/sim/armsim" --export-urdf "$urdf_dir" >/dev/null
urdf=$(ls "$urdf_dir"/*.urdf)

# Each gripper has a 3 cm object between its fingers to grasp.
"$build/sim/armsim" --serial "${serials[0]}" --serial "${serials[1]}" --whitelist 127.0.0.1 \
  --gripper-object 0.03 >"$armsim_log" 2>&1 &
armsim_pid=$!
for _ in $(seq 100); do
  grep -q '^armsim ready:' "$armsim_log" && break
  kill -0 "$armsim_pid" 2>/dev/null || { cat "$armsim_log" >&2; echo "armsim ended before it was ready" >&2; exit 1; }
  sleep 0.1
done
grep -q '^armsim ready:' "$armsim_log" || { cat "$armsim_log" >&2; echo "armsim did not get ready" >&2; exit 1; }
head -n 1 "$armsim_log"

PYTHONPATH="$build/python" "$python" "$root/examples/demo.py" \
  --serials "${serials[0]}" "${serials[1]}" --whitelist 127.0.0.1 --urdf "$urdf" "$urdf"
