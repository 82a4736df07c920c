#!/usr/bin/python3
"""The build refuses an include of a library that the including library does not depend on: a
probe file compiled with the flags of one of a library's own files finds the headers of what the
library links and does not find the others.

    python3 scripts/tests/include_boundaries_test.py BUILD_DIR
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

# (library, header, found): the layering docs/ARCHITECTURE.md describes.
CASES = [
    ("qv_settings", "support/nq_utils.h", True),
    ("qv_settings", "input/audio_input.h", False),  # the settings object knows no capture device
    ("qv_support", "settings/qv_settings.h", False),  # support is the bottom of the Qt libraries
    ("qv_audio", "support/unique_fd.h", True),
    ("qv_audio", "support/nq_utils.h", False),  # the engine has no Qt
    ("qv_stream", "settings/qv_settings.h", False),
    ("qv_archive", "recording/qv_recording.h", False),
    ("qv_alerts", "recording/qv_recording.h", False),  # the level reaches the detector through functions
    ("qv_recording", "input/audio_input.h", True),
    ("qv_app", "ui/mainfrm.h", False),  # nothing below the windows includes them
    ("qv_web", "support/unique_fd.h", True),
    ("qv_web", "recording/qv_recording.h", False),  # the server reads the logger through IWebSource only
    ("qv_web", "app/qv_process.h", False),
]


def command_of(entries, library):
    """The compile command of one of the library's own files, as a list."""
    marker = f"/CMakeFiles/{library}.dir/"
    for e in entries:
        if marker in e.get("output", e["command"]) and "_autogen" not in e["file"]:
            return e
    return None


def probe(entry, header, tmp):
    src = os.path.join(tmp, "probe.cpp")
    with open(src, "w") as f:
        f.write(f'#include "{header}"\n')
    args = shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD") or a == entry["file"] or a.endswith(os.path.basename(entry["file"])):
            continue
        out.append(a)
    out += ["-fsyntax-only", src]
    return subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)


def main():
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for library, header, found in CASES:
            entry = command_of(entries, library)
            if entry is None:
                print(f"FAIL: no compile command of {library}")
                failures += 1
                continue
            r = probe(entry, header, tmp)
            missing = f"{header}: No such file or directory" in r.stderr
            if found and r.returncode != 0:
                print(f"FAIL: {library} does not compile an include of {header}:\n{r.stderr}")
                failures += 1
            elif not found and not missing:
                print(f"FAIL: {library} finds {header}, which is none of its dependencies'")
                failures += 1
            else:
                print(f"ok: {library} {'finds' if found else 'does not find'} {header}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
