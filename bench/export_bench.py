#!/usr/bin/python3
"""Export benchmark: `quorvel --export` against ffmpeg's concat demuxer with a trim, in one run.

Sixty one-minute FLAC recordings (44100 Hz, stereo, 16 bit, pink noise; made once with sox and
flac as the recorder makes them, named and indexed as the recorder does, and kept in FILES_DIR)
are exported as one hour to FLAC and to MP3 at 128 kbit/s, first by the logger
(`quorvel --export`, on an installation of its own), then by hand the best way ffmpeg offers: a
concat list of the files with inpoint/outpoint on the first and last, `-t 3600`, and its FLAC or
libmp3lame encoder. With --offset S the hour starts S seconds into the first file (61 files, the
cut inside the first and the last). A ten-minute export by the logger shows whether its memory
grows with the range. Printed: wall time, CPU seconds (user + system, with the encoder processes
each started), peak resident memory of the largest process, and the frames of the FLAC outputs with the start of
the MD5 of their decoded audio, beside the sum of the range's samples decoded from the sources
(equal sums: the same samples).

    python3 bench/export_bench.py [BUILD_BIN_DIR] [--offset S] [--files FILES_DIR]
"""
import datetime
import hashlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import install_logger  # noqa: E402

RATE = 44100
DAY = datetime.datetime(2026, 3, 3, 14, 0, 0)


def make_files(folder, count):
    """count one-minute FLAC files from DAY on, in folder; those already there are kept."""
    os.makedirs(folder, exist_ok=True)
    names = []
    for m in range(count):
        t = DAY + datetime.timedelta(minutes=m)
        name = os.path.join(folder, t.strftime("%Y%m%d-%H%M%S.flac"))
        names.append((t, name))
        if os.path.exists(name):
            continue
        sox = subprocess.Popen(["sox", "-q", "-n", "-t", "raw", "-r", str(RATE), "-c", "2", "-e", "signed", "-b",
                                "16", "-", "synth", "60", "pinknoise", "vol", "0.3"], stdout=subprocess.PIPE)
        subprocess.run(["flac", "-s", "-f", "--channels=2", "--bps=16", f"--sample-rate={RATE}",
                        "--force-raw-format", "--sign=signed", "--endian=little", "-o", name + ".part", "-"],
                       stdin=sox.stdout, check=True)
        sox.wait()
        os.rename(name + ".part", name)
    return names


def index_xml(files):
    """The archive index as the logger writes it (start as days since 1899-12-30, local time)."""
    epoch = datetime.datetime(1899, 12, 30)
    out = ['\ufeff<?xml version="1.0" encoding="UTF-8"?>', '<TracksList xmlns="tracks">', '<Version version="1"/>']
    for t, name in files:
        days = (t - epoch).total_seconds() / 86400
        out.append(f'<Item DateTime = "{days:.10f}" Len = "60" FN = "{name}" />')
    out.append("</TracksList>")
    return "\r\n".join(out) + "\r\n"


def measure(argv, env=None):
    """(wall s, CPU s of the process and the children it waited for, peak RSS MiB) of one run."""
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    err = p.stderr.read().decode(errors="replace")
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{argv[0]} failed ({p.returncode}): {err}")
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024


def flac_frames(path):
    """Frames and the first digits of the MD5 of the decoded audio that the FLAC file declares."""
    r = subprocess.run(["metaflac", "--show-total-samples", "--show-md5sum", path], capture_output=True, text=True)
    words = r.stdout.split()
    return f"{words[0]} ({words[1][:8]})" if len(words) == 2 else "?"


def reference_md5(files, offset, seconds):
    """MD5 of the range's samples as FLAC sums them (16-bit little-endian, interleaved), from the
    sources decoded by the flac program: what an exact export holds."""
    md5 = hashlib.md5()
    # Each file decoded by the flac program, read in pieces.
    skip = offset * RATE * 4
    left = seconds * RATE * 4
    for _, name in files:
        if left <= 0:
            break
        dec = subprocess.Popen(["flac", "-s", "-d", "-c", "--force-raw-format", "--endian=little",
                                "--sign=signed", name], stdout=subprocess.PIPE)
        while left > 0:
            chunk = dec.stdout.read(1 << 20)
            if not chunk:
                break
            cut = min(skip, len(chunk))
            skip -= cut
            part = chunk[cut:cut + left]
            md5.update(part)
            left -= len(part)
        dec.stdout.close()
        dec.wait()
    return md5.hexdigest()[:8]


def main():
    args = sys.argv[1:]
    offset = 0
    files_dir = os.path.join(tempfile.gettempdir(), "qv-export-bench-files")
    if "--offset" in args:
        i = args.index("--offset")
        offset = int(args[i + 1])
        del args[i:i + 2]
    if "--files" in args:
        i = args.index("--files")
        files_dir = args[i + 1]
        del args[i:i + 2]
    bin_dir = os.path.abspath(args[0] if args else "build/bin")
    for tool in ("sox", "flac", "metaflac", "ffmpeg", "lame"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed")

    count = math.ceil((offset + 3600) / 60)
    print(f"making {count} one-minute FLAC files in {files_dir} (once) ...", flush=True)
    files = make_files(files_dir, count)
    for _, name in files:  # both read from the page cache
        with open(name, "rb") as f:
            while f.read(1 << 20):
                pass

    work = tempfile.mkdtemp(prefix="qv-export-bench.")
    try:
        program, data, dirs = install_logger(bin_dir, work)
        with open(os.path.join(data, "Log", "QuorvelArchive.xml"), "w", encoding="utf-8", newline="") as f:
            f.write(index_xml(files))
        env = dict(os.environ, **dirs)
        for v in ("QUORVEL_UID", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(v, None)

        start = DAY + datetime.timedelta(seconds=offset)
        fmt = "%Y-%m-%d %H:%M:%S"

        def logger(seconds, out):
            end = start + datetime.timedelta(seconds=seconds)
            return [program, "--export", start.strftime(fmt), end.strftime(fmt), out]

        # By hand: the files that hold the hour, the first cut with inpoint, the last with outpoint.
        concat = os.path.join(work, "list.txt")
        with open(concat, "w") as f:
            first, last = offset // 60, (offset + 3600 - 1) // 60
            for i in range(first, last + 1):
                f.write(f"file '{files[i][1]}'\n")
                if i == first and offset % 60:
                    f.write(f"inpoint {offset % 60}\n")
                if i == last and (offset + 3600) % 60:
                    f.write(f"outpoint {(offset + 3600) % 60}\n")

        def ffmpeg(codec, out):
            return ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", concat, "-t", "3600"] \
                + codec + [out]

        runs = [
            ("quorvel --export, FLAC", logger(3600, os.path.join(work, "q.flac")), "q.flac"),
            ("ffmpeg concat + trim, FLAC", ffmpeg(["-c:a", "flac"], os.path.join(work, "f.flac")), "f.flac"),
            ("quorvel --export, MP3 128k", logger(3600, os.path.join(work, "q.mp3")) + ["--bitrate", "128"], None),
            ("ffmpeg concat + trim, MP3 128k",
             ffmpeg(["-c:a", "libmp3lame", "-b:a", "128k"], os.path.join(work, "f.mp3")), None),
            ("quorvel --export, FLAC, 10 min", logger(600, os.path.join(work, "q10.flac")), "q10.flac"),
        ]
        print(f"\none hour from {start.strftime(fmt)}, {count} files, {RATE} Hz stereo\n")
        print("| run | wall s | CPU s | peak RSS MiB | FLAC frames (audio MD5) |")
        print("|---|---:|---:|---:|---:|")
        for name, argv, out in runs:
            wall, cpu, rss = measure(argv, env if argv[0].endswith("quorvel") else None)
            frames = flac_frames(os.path.join(work, out)) if out else ""
            print(f"| {name} | {wall:.1f} | {cpu:.1f} | {rss:.1f} | {frames} |", flush=True)
        # After the runs: a child's peak memory starts from this process's at its start.
        print(f"\nthe hour's samples decoded from the sources: {3600 * RATE} frames "
              f"({reference_md5(files, offset, 3600)})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
