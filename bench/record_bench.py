#!/usr/bin/python3
"""Recording benchmark: quorvel against ffmpeg's segment muxer on the same live source.

A private PulseAudio daemon plays noise into a null sink. For MINUTES (default 10) quorvel records
the sink's monitor into MP3 at 64 kbit/s with a split every minute, and in the same run ffmpeg
records the same monitor into one-minute MP3 segments at the clock minute. Printed per audio hour:
CPU seconds of the logger process alone, of the logger with its encoder processes, the logger's
peak RSS, and the same for ffmpeg, with the ratios; then where the logger's memory is, its threads'
CPU and how many times a second each of its threads wakes up.

    python3 bench/record_bench.py [MINUTES] [BUILD_BIN_DIR] [--headless]

With --headless the logger runs as a service does (`quorvel --headless`, no display variables).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (children, install_logger, proc_cpu, proc_hwm_kib, rss_split_kib, start_pulse,  # noqa: E402
                          thread_cpu, thread_switches, wakeups_per_second)


def sample_run(logger_pid, ff_pid, minutes):
    """Samples the logger and ffmpeg once a second for MINUTES while both run. Returns the last CPU
    readings of each (see proc_cpu), the encoders' peak RSS, the logger's per-thread CPU and the
    peak RSS of the logger and of ffmpeg (KiB), all taken before either is stopped."""
    start = time.time()
    end = start + minutes * 60
    last_logger = last_ff = None
    enc_hwm = 0
    next_sample = start + 30
    anon_series = []  # the logger's own memory (MiB) every minute, from 30 s on
    switches_first = switches_at = None  # the threads' context switches from 30 s on
    while time.time() < end:
        if time.time() >= next_sample:
            if switches_first is None:
                switches_first, switches_at = thread_switches(logger_pid), time.time()
            anon_series.append(rss_split_kib(logger_pid)[0] / 1024)
            next_sample += 60
        last_logger = proc_cpu(logger_pid) or last_logger
        last_ff = proc_cpu(ff_pid) or last_ff
        for c in children(logger_pid):
            enc_hwm = max(enc_hwm, proc_hwm_kib(c))
        time.sleep(1)
    threads = thread_cpu(logger_pid)
    wakeups = wakeups_per_second(switches_first or {}, thread_switches(logger_pid),
                                 max(time.time() - (switches_at or start), 1.0))
    split = rss_split_kib(logger_pid)
    logger_hwm = proc_hwm_kib(logger_pid)
    ff_hwm = proc_hwm_kib(ff_pid)
    last_logger = proc_cpu(logger_pid) or last_logger
    last_ff = proc_cpu(ff_pid) or last_ff
    return last_logger, last_ff, enc_hwm, threads, logger_hwm, ff_hwm, split, anon_series, wakeups


def main():
    headless = "--headless" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--headless"]
    minutes = float(args[0]) if len(args) > 0 else 10.0
    bindir = args[1] if len(args) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin")
    quorvel = os.path.abspath(os.path.join(bindir, "quorvel"))
    work = tempfile.mkdtemp(prefix="qv-bench-")
    env = dict(os.environ)
    try:
        daemon = start_pulse(work, env)
        seconds = int(minutes * 60) + 30
        noise = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                  f"anoisesrc=r=44100:a=0.3:d={seconds}", "-ac", "2", "-f", "s16le", "-"],
                                 stdout=subprocess.PIPE, env=env)
        player = subprocess.Popen(["pacat", "--playback", "-d", "rec_sink", "--format=s16le", "--rate=44100",
                                   "--channels=2", "--raw", "--latency-msec=200"], stdin=noise.stdout, env=env)
        noise.stdout.close()  # pacat holds the only reading end, so the generator ends with it
        time.sleep(2.5)

        # quorvel: its own program and data folders, the default MP3 64 kbit/s line.
        program, data, dirs = install_logger(os.path.dirname(quorvel), work)
        with open(os.path.join(data, "logger.xml"), "w", newline="") as f:
            f.write("object TLoggerIni\r\n  DevType = 1\r\n  DevID = 'rec_sink.monitor'\r\n"
                    "  curencprs = 'lame -r -s %SR -b 64 -a -m m - ::s'\r\n"
                    f"  SaveFolder = '{data}rec/'\r\n  iSplitMin = 1\r\n  SplitRecords = True\r\n"
                    "  Schedule = " + " + ".join(["'" + "1" * 56 + "'"] * 3) + "\r\n"
                    "  SchedulerEnabled = True\r\n  PreventSleep = False\r\n  RecDeleteOld = False\r\nend\r\n")
        qenv = dict(env, **dirs, QT_QPA_PLATFORM="offscreen")
        command = [program]
        if headless:
            for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"):
                qenv.pop(name, None)
            command.append("--headless")
        logger = subprocess.Popen(command, env=qenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        seg = os.path.join(work, "ffmpeg")
        os.makedirs(seg)
        ff = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "pulse", "-sample_rate", "44100",
                               "-channels", "2", "-i", "rec_sink.monitor", "-ac", "1", "-c:a", "libmp3lame",
                               "-b:a", "64k", "-f", "segment", "-segment_time", "60", "-segment_atclocktime", "1",
                               "-strftime", "1", os.path.join(seg, "%y%m%d-%H%M%S.mp3")], env=env)

        last_logger, last_ff, enc_hwm, threads, logger_hwm, ff_hwm, split, anon_series, wakeups = sample_run(
            logger.pid, ff.pid, minutes)

        logger.send_signal(signal.SIGTERM)
        ff.send_signal(signal.SIGINT)
        _, _, ru_logger = os.wait4(logger.pid, 0)
        _, _, ru_ff = os.wait4(ff.pid, 0)
        for p in (player, noise, daemon):
            p.kill()
            p.wait()

        hours = minutes / 60.0
        logger_alone = last_logger[0] / hours
        logger_total = (ru_logger.ru_utime + ru_logger.ru_stime) / hours
        ff_total = (ru_ff.ru_utime + ru_ff.ru_stime) / hours
        files = sorted(os.listdir(os.path.join(data, "rec")))
        segs = sorted(os.listdir(seg))
        print(f"audio recorded: {minutes:.1f} min; quorvel files: {len(files)}, ffmpeg segments: {len(segs)}")
        print(f"{'':34}{'quorvel':>12}{'ffmpeg':>12}{'ratio':>10}")
        print(f"{'CPU s per audio hour, process':34}{logger_alone:12.2f}{ff_total:12.2f}{logger_alone / ff_total:10.2f}")
        print(f"{'CPU s per audio hour, w/ encoders':34}{logger_total:12.2f}{ff_total:12.2f}{logger_total / ff_total:10.2f}")
        print(f"{'peak RSS of the process, MiB':34}{logger_hwm / 1024:12.1f}{ff_hwm / 1024:12.1f}{logger_hwm / max(ff_hwm, 1):10.2f}")
        print(f"{'peak RSS of one encoder, MiB':34}{enc_hwm / 1024:12.1f}")
        anon, file, libs, regions = split
        top = sorted(libs.items(), key=lambda kv: -kv[1])[:8]
        print(f"quorvel RSS at the end: own memory {anon / 1024:.1f} MiB, program and libraries {file / 1024:.1f} MiB ("
              + ", ".join(f"{n} {k / 1024:.1f}" for n, k in top) + ")")
        print("quorvel's own memory every minute from 30 s on, MiB: " + ", ".join(f"{m:.1f}" for m in anon_series))
        print("quorvel's own memory in mappings of 256 KiB or more (heap, thread arenas), MiB: "
              + ", ".join(f"{k / 1024:.1f}" for k in regions))
        busiest = sorted(threads.items(), key=lambda kv: -kv[1])[:6]
        print("logger threads, CPU s per audio hour: " +
              ", ".join(f"{name} {cpu / hours:.1f}" for name, cpu in busiest))
        print("logger threads, wake-ups per second (context switches from 30 s on): " +
              ", ".join(f"{name} {rate:.1f}" for name, rate in wakeups))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
