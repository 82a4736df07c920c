#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is formatted as .clang-format says; lists the files
# that are not and exits 1. With --fix it formats them in place instead.
# Needs clang-format (Debian package clang-format; installed when missing and run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang-format >/dev/null
    else
        echo "clang-format is not installed" >&2
        exit 2
    fi
fi
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
bad=0
for f in "${files[@]}"; do
    if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
        echo "$f"
        bad=1
    fi
done
[ "$bad" -eq 0 ] && echo "every file is formatted"
exit "$bad"
