#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Quorvel and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure --timeout 900
