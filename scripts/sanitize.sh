#!/usr/bin/env bash
# Builds the engine-near tests with sanitizers, each in its own build folder, and runs them:
#   asan: AddressSanitizer + UndefinedBehaviorSanitizer, Debug, in build-asan:
#         qv_audio_tests, qv_stream_tests, qv_alerts_tests, qv_recording_tests, qv_app_tests
#   tsan: ThreadSanitizer, RelWithDebInfo, in build-tsan: qv_audio_tests, qv_stream_tests,
#         qv_alerts_tests, qv_recording_tests, qv_watchdog_tests, qv_guard_tests
# Not part of .ci/run (it takes long). It needs the same packages as the suite
# (.ci/install-deps.sh), and no test may skip for want of one.
# Usage: bash scripts/sanitize.sh [asan] [tsan]     (both when none is named)
# Extra ctest arguments may follow `--`, e.g. `bash scripts/sanitize.sh tsan -- -R Encoder`.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

kinds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do kinds+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

export QV_REQUIRE_SERVICES=1
status=0

# Runs the named programs' tests one at a time (sanitized code is slow; the audio tests run in
# real time).
run_tests() {
    local dir=$1; shift
    local programs=$1; shift
    (cd "$dir" && ctest -L "^(${programs})\$" --output-on-failure --timeout 1800 "$@") || status=1
}

for kind in "${kinds[@]}"; do
    case $kind in
    asan)
        cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON
        cmake --build build-asan -j"$jobs" --target qv_audio_tests qv_stream_tests qv_alerts_tests qv_recording_tests qv_app_tests
        # The crash-report tests make child processes crash on purpose: the program's own fatal-
        # signal handler must see those signals, not ASan's (which would abort before the report).
        ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            run_tests build-asan "qv_audio_tests|qv_stream_tests|qv_alerts_tests|qv_recording_tests|qv_app_tests" "$@"
        ;;
    tsan)
        cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_WERROR=ON
        cmake --build build-tsan -j"$jobs" --target qv_audio_tests qv_stream_tests qv_alerts_tests qv_recording_tests \
            qv_watchdog_tests qv_guard_tests qv_guard_fake_logger
        # die_after_fork=0: the tests start decoders and sound servers from a process that already
        # has threads; each child calls exec at once, which TSan would otherwise refuse.
        # ignore_noninstrumented_modules=1: allocations and frees that Qt's own threads make inside
        # the uninstrumented Qt libraries (the guard's D-Bus connection thread handing messages and
        # events to the main thread under Qt's internal locks) are not taken for races; our code,
        # which is instrumented, is checked as before.
        TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 history_size=4 die_after_fork=0 ignore_noninstrumented_modules=1" \
            run_tests build-tsan "qv_audio_tests|qv_stream_tests|qv_alerts_tests|qv_recording_tests|qv_watchdog_tests|qv_guard_tests" "$@"
        ;;
    *)
        echo "unknown sanitizer '$kind' (asan or tsan)" >&2
        exit 2
        ;;
    esac
done
exit "$status"
