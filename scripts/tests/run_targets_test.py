#!/usr/bin/python3
"""The run command builds no test program: the build commands for the targets that
`scripts/run.sh --print-targets` names link the programs and their modules and nothing else (no
program a CTest test runs), and every one of those targets exists in the build.

    python3 scripts/tests/run_targets_test.py BUILD_DIR
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build = os.path.abspath(sys.argv[1])
    targets = subprocess.run(["bash", os.path.join(HERE, "..", "run.sh"), "--print-targets"], capture_output=True,
                             text=True, check=True).stdout.split()
    if "quorvel" not in targets:
        print(f"FAIL: quorvel is not among the targets: {targets}")
        return 1
    for t in targets:
        if subprocess.run(["ninja", "-C", build, "-t", "query", t], capture_output=True).returncode != 0:
            print(f"FAIL: {t} is not a target of the build")
            return 1
    tests = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True,
                                      text=True, check=True).stdout)["tests"]
    programs = {os.path.realpath(t["command"][0]) for t in tests if t.get("command")}
    programs = {p for p in programs if p.startswith(build + os.sep)}
    if not programs:
        print("FAIL: no test program found in the build's tests")
        return 1
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands"] + targets, capture_output=True, text=True,
                              check=True).stdout.splitlines()
    # What the logger needs beside it in the program folder, and nothing else linked there: a test
    # program, a benchmark or a test helper shows up here even before its tests are discovered.
    wanted = {"quorvel", "quorvel_guard", "libquorvel_desktop.so", "libquorvel_headless.so", "libqv_ffmpeg.so"}
    linked = set()
    for line in commands:
        words = line.split()
        for flag, out in zip(words, words[1:]):
            if flag != "-o":
                continue
            path = os.path.realpath(os.path.join(build, out))
            if path in programs:
                print(f"FAIL: the run command builds the test program {out}")
                return 1
            if os.path.dirname(path) == os.path.join(build, "bin"):
                linked.add(os.path.basename(path))
    if linked != wanted:
        print(f"FAIL: the run command links {sorted(linked)}, expected {sorted(wanted)}")
        return 1
    print(f"passed: {len(targets)} targets link {len(linked)} programs, none of {len(programs)} test programs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
