#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the programs (no test programs) and starts Quorvel.
#
#   bash scripts/run.sh [quorvel arguments]   the logger; without a display on Qt's offscreen platform
#   bash scripts/run.sh --demo                records a generated programme from a private sound server
#                                             (scripts/demo.py); Ctrl+C stops everything it started
#   bash scripts/run.sh --print-targets       the build targets, one a line, and nothing else
#
# The build folder is configured once; later runs rebuild only what changed. Stop with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
# The launcher, the guard, the two program modules, the stream decoder module, the language and
# style files.
TARGETS=(quorvel quorvel_guard quorvel_desktop quorvel_headless qv_ffmpeg qv_ui_data)
if [ "${1:-}" = "--print-targets" ]; then
  printf '%s\n' "${TARGETS[@]}"
  exit 0
fi
bash .ci/install-deps.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C build -j"$(nproc)" "${TARGETS[@]}"
if [ "${1:-}" = "--demo" ]; then
  shift
  exec python3 scripts/demo.py --bin build/bin "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
exec ./build/bin/quorvel "$@"
