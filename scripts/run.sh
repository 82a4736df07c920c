#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Quorvel and starts it.
# Without a display it runs on Qt's offscreen platform; stop it with Ctrl+C (an orderly close).
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
exec ./build/bin/quorvel "$@"
