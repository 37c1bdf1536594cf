#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
set -euo pipefail
packages=(
  libfastrtps-dev libfastcdr-dev fastddsgen liborocos-kdl-dev libfcl-dev liburdfdom-dev
  libtinyxml2-dev libassimp-dev libspdlog-dev libfmt-dev libeigen3-dev pybind11-dev
  python3-dev python3-pytest libgtest-dev libgmock-dev libbenchmark-dev cmake ninja-build
  g++ iproute2 util-linux clang libclang-rt-14-dev clang-format ccache
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
