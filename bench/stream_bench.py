#!/usr/bin/python3
"""Stream recording benchmark: quorvel against ffmpeg's segment muxer on the same Internet stream.

A private icecast2 (run as nobody, so this needs root) serves a 128 kbit/s MP3 mount fed by ffmpeg
with noise. For MINUTES (default 10) quorvel records the mount (SourceType 1) into MP3 at 64 kbit/s
with a split every minute, and in the same run ffmpeg records the same mount into one-minute MP3
segments. Printed per audio hour: CPU seconds of the logger process alone, of the logger with its
encoder processes, the logger's peak RSS, and the same for ffmpeg, with the ratios.

    python3 bench/stream_bench.py [MINUTES] [BUILD_BIN_DIR]
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from record_bench import sample_run  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=1) as r:
            return r.status
    except Exception as e:  # an HTTP error still means the server is up
        return getattr(e, "code", 0)


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    bindir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "build", "bin")
    quorvel = os.path.abspath(os.path.join(bindir, "quorvel"))
    if os.geteuid() != 0:
        sys.exit("run as root: icecast2 is started as nobody")
    work = tempfile.mkdtemp(prefix="qv-sbench-")
    os.chmod(work, 0o755)
    procs = []
    try:
        port = free_port()
        logdir = os.path.join(work, "icecast")
        os.makedirs(logdir)
        shutil.chown(logdir, "nobody", "nogroup")
        with open(os.path.join(work, "icecast.xml"), "w") as f:
            f.write(f"""<icecast><location>bench</location><admin>bench@localhost</admin><hostname>127.0.0.1</hostname>
<limits><clients>20</clients><sources>4</sources><source-timeout>10</source-timeout>
<burst-on-connect>1</burst-on-connect><burst-size>65535</burst-size></limits>
<authentication><source-password>srcpw</source-password><admin-user>admin</admin-user>
<admin-password>adminpw</admin-password></authentication>
<listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
<mount type="normal"><mount-name>/live.mp3</mount-name><mp3-metadata-interval>8192</mp3-metadata-interval></mount>
<paths><basedir>/usr/share/icecast2</basedir><logdir>{logdir}</logdir><webroot>/usr/share/icecast2/web</webroot>
<adminroot>/usr/share/icecast2/admin</adminroot><pidfile>{logdir}/icecast.pid</pidfile></paths>
<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
<security><chroot>0</chroot></security></icecast>""")
        icecast = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "icecast2",
                                    "-c", os.path.join(work, "icecast.xml")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(icecast)
        base = f"http://127.0.0.1:{port}"
        for _ in range(200):
            if answers(base + "/"):
                break
            time.sleep(0.05)
        seconds = int(minutes * 60) + 60
        source = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   f"anoisesrc=r=44100:a=0.3:d={seconds}", "-ac", "2", "-c:a", "libmp3lame",
                                   "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3",
                                   f"icecast://source:srcpw@127.0.0.1:{port}/live.mp3"])
        procs.append(source)
        url = base + "/live.mp3"
        for _ in range(200):
            if answers(url) == 200:
                break
            time.sleep(0.05)

        # quorvel: its own program and data folders, the stream as its source, MP3 64 kbit/s.
        prog = os.path.join(work, "prog")
        os.makedirs(prog)
        shutil.copy(quorvel, prog)
        shutil.copy(os.path.join(os.path.dirname(quorvel), "libqv_ffmpeg.so"), prog)
        with open(os.path.join(prog, "uid.ini"), "w") as f:
            f.write("[Settings]\r\nUID=bench\r\n")
        data = os.path.join(work, "xdg", "Brindlework", "Quorvel_bench")
        os.makedirs(os.path.join(data, "Log"))
        with open(os.path.join(data, "logger.xml"), "w", newline="") as f:
            f.write(f"object TLoggerIni\r\n  SourceType = 1\r\n  SourceURL = '{url}'\r\n"
                    "  curencprs = 'lame -r -s %SR -b 64 -a -m m - ::s'\r\n"
                    f"  SaveFolder = '{data}/rec/'\r\n  iSplitMin = 1\r\n  SplitRecords = True\r\n"
                    "  Schedule = " + " + ".join(["'" + "1" * 56 + "'"] * 3) + "\r\n"
                    "  SchedulerEnabled = True\r\n  PreventSleep = False\r\n  RecDeleteOld = False\r\nend\r\n")
        qenv = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "xdg"),
                    XDG_CONFIG_HOME=os.path.join(work, "config"), QT_QPA_PLATFORM="offscreen")
        logger = subprocess.Popen([os.path.join(prog, "quorvel")], env=qenv, stderr=subprocess.DEVNULL)

        seg = os.path.join(work, "ffmpeg")
        os.makedirs(seg)
        ff = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", url, "-ac", "1",
                               "-c:a", "libmp3lame", "-b:a", "64k", "-f", "segment", "-segment_time", "60",
                               "-segment_atclocktime", "1", "-strftime", "1",
                               os.path.join(seg, "%y%m%d-%H%M%S.mp3")])

        last_logger, last_ff, enc_hwm, threads, logger_hwm, ff_hwm = sample_run(logger.pid, ff.pid, minutes)

        logger.send_signal(signal.SIGTERM)
        ff.send_signal(signal.SIGINT)
        _, _, ru_logger = os.wait4(logger.pid, 0)
        _, _, ru_ff = os.wait4(ff.pid, 0)

        hours = minutes / 60.0
        logger_alone = last_logger[0] / hours
        logger_total = (ru_logger.ru_utime + ru_logger.ru_stime) / hours
        ff_total = (ru_ff.ru_utime + ru_ff.ru_stime) / hours
        files = sorted(f for f in os.listdir(os.path.join(data, "rec")) if f.endswith(".mp3"))
        segs = sorted(os.listdir(seg))
        print(f"stream recorded: {minutes:.1f} min; quorvel files: {len(files)}, ffmpeg segments: {len(segs)}")
        print(f"{'':34}{'quorvel':>12}{'ffmpeg':>12}{'ratio':>10}")
        print(f"{'CPU s per audio hour, process':34}{logger_alone:12.2f}{ff_total:12.2f}{logger_alone / ff_total:10.2f}")
        print(f"{'CPU s per audio hour, w/ encoders':34}{logger_total:12.2f}{ff_total:12.2f}{logger_total / ff_total:10.2f}")
        print(f"{'peak RSS of the process, MiB':34}{logger_hwm / 1024:12.1f}{ff_hwm / 1024:12.1f}{logger_hwm / max(ff_hwm, 1):10.2f}")
        print(f"{'peak RSS of one encoder, MiB':34}{enc_hwm / 1024:12.1f}")
        busiest = sorted(threads.items(), key=lambda kv: -kv[1])[:6]
        print("logger threads, CPU s per audio hour: " +
              ", ".join(f"{name} {cpu / hours:.1f}" for name, cpu in busiest))
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
