#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), checks the formatting (scripts/check-format.sh),
# builds Quorvel and runs the whole test suite.
# The unit tests run in parallel; the tests that start sound servers, encoders or the program
# itself (labels service and e2e, see cmake/QuorvelTests.cmake) run after them, those with sound
# servers and the program's end-to-end tests one at a time (a CTest resource lock), the rest of
# the service tests beside them.
# The packages are installed here, so a test that finds its sound server or encoder missing fails
# instead of skipping (QV_REQUIRE_SERVICES=1; set it to 0 to allow skips).
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps.sh
status=0
# A formatting fault fails the run but does not stop it: the tests still run and report.
bash scripts/check-format.sh || status=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON
cmake --build build -j"$(nproc)"
cd build
export QV_REQUIRE_SERVICES="${QV_REQUIRE_SERVICES:-1}"
ctest -L unit -j"$(nproc)" --output-on-failure --timeout 900 || status=1
ctest -LE unit -j"$(nproc)" --output-on-failure --timeout 900 || status=1
exit "$status"
