#!/usr/bin/env bash
# Pictures of the windows for the documentation, taken from the real program: a private X server
# (Xvfb) and a private PulseAudio daemon whose null sink plays a two-tone signal; quorvel records
# the sink's monitor in MP3 with every hour scheduled, on a private data folder. For English and
# German, each in the Dark and the Light style, it saves the main window (recording, meter moving)
# the scheduler window (opened with its button), the prelisten window, the archive window (three earlier recordings, the
# second one playing, and the file being recorded), the settings window (Ctrl+O), its "Web access"
# page (web.ini with two users, the server on 127.0.0.1) and from it the source wizard and the e-mail
# window as docs/screenshots/<window>-<lang>-<style>.png.
#
#     bash scripts/screenshots.sh [BUILD_BIN_DIR]
#
# Needs the build (scripts/run.sh or scripts/test.sh), Xvfb, pulseaudio, sox, ffmpeg and xdotool
# (installed when missing and run as root).
#
# The cards this script does not reach (every card of the source wizard and of the e-mail window,
# each language) are saved by the window tests into a folder of your choice:
#     QV_SCREENSHOT_DIR=/tmp/shots build/bin/qv_ui_tests --gtest_filter='*Lang*:*EmailSettings*'
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${1:-$root/build/bin}
out=$root/docs/screenshots
mkdir -p "$out"

missing=()
for p in xdotool:xdotool Xvfb:xvfb pulseaudio:pulseaudio pacat:pulseaudio-utils sox:sox ffmpeg:ffmpeg; do
    command -v "${p%%:*}" >/dev/null || missing+=("${p##*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "missing: ${missing[*]}" >&2; exit 2; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/qv-shots.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# X server on a free display.
disp=""
for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
done
Xvfb "$disp" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$disp

# PulseAudio with a null sink, playing a signal that moves the meter.
mkdir -p "$work/pulse/run" "$work/pulse/state"
cat > "$work/pulse/test.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$work/pulse/native
load-module module-null-sink sink_name=rec_sink sink_properties=device.description=Studio rate=44100 channels=2
set-default-sink rec_sink
set-default-source rec_sink.monitor
PA
PULSE_RUNTIME_PATH=$work/pulse/run PULSE_STATE_PATH=$work/pulse/state \
    pulseaudio -n -F "$work/pulse/test.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=file:"$work/pulse/pulse.log" >/dev/null 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$work/pulse/native
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
sox -q -n -t raw -r 44100 -c 2 -e signed -b 16 - synth 3600 sine 440 sine 554 tremolo 0.7 60 vol 0.6 |
    pacat --raw --rate 44100 --channels 2 --format s16le -d rec_sink &
pids+=($!)

# The program in a folder of its own (with its language and style files), data in a private home.
prog=$work/prog
mkdir -p "$prog"
cp "$bin/quorvel" "$bin/libquorvel_desktop.so" "$bin/libquorvel_headless.so" "$bin/libqv_ffmpeg.so" "$prog/"
cp -r "$bin/Lang" "$bin/Style" "$prog/"
printf '[Settings]\r\nUID=shots\r\n' > "$prog/uid.ini"
data=$work/xdg/Brindlework/Quorvel_shots
mkdir -p "$data/Log"

# Three earlier recordings for the archive window: ten minutes of tone each (small FLAC files).
mkdir -p "$work/rec"
for h in 12 13 14; do
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=f=440:r=8000:d=600" -c:a flac \
        "$work/rec/2026-03-09_$h-00.flac"
done
archive_index() {
    printf '\xEF\xBB\xBF<?xml version="1.0" encoding="UTF-8"?>\r\n<TracksList xmlns="tracks">\r\n<Version version="1"/>\r\n'
    for h in 12 13 14; do
        printf '<Item DateTime = "%s" Len = "600" FN = "%s" />\r\n' "$(awk -v h=$h 'BEGIN { printf "%.10f", 46090 + h / 24 }')" \
            "$work/rec/2026-03-09_$h-00.flac"
    done
    printf '</TracksList>\r\n'
}

# The newest visible window of the program that is none of the given ones.
newest() {
    local w
    for w in $(xdotool search --onlyvisible --pid "$qpid" 2>/dev/null | tac); do
        [[ " $* " == *" $w "* ]] || { echo "$w"; return; }
    done
}
# A key press for a window: without a window manager the input focus is set by hand first.
press() {
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    xdotool key --clearmodifiers "$2"
    sleep 1.5
}
# Where a settings window button is (x y inside the window): a point inside that button in both
# the English and the German layout at the default size.
button_at() {
    case $1 in
        btChangeSource) echo "331 82" ;;
        btEmailSettings) echo "690 271" ;;
        tsWeb) echo "120 20" ;;
        TabSheet1) echo "40 20" ;;
    esac
}

grab() {  # window id, file
    ffmpeg -nostdin -loglevel error -y -f x11grab -window_id "$1" -i "$DISPLAY" -frames:v 1 "$2"
}

for lang in En De; do
    for style in Dark Light; do
        rm -rf "$data"/* && mkdir -p "$data/Log"
        archive_index > "$data/Log/QuorvelArchive.xml"
        printf '%s\n' '[web]' 'enabled=true' 'address=127.0.0.1' 'port=0' '[users]' \
            'anna=pbkdf2-sha256$200000$c2FsdHNhbHRzYWx0c2FsdA==$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g=' \
            'ben=pbkdf2-sha256$200000$c2FsdHNhbHRzYWx0c2FsdA==$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g=' \
            > "$data/web.ini"
        chmod 600 "$data/web.ini"
        printf '%s\r\n' "object TLoggerIni" "  DevType = 1" "  DevID = 'rec_sink.monitor'" \
            "  curencprs = 'lame -r -s %SR -b 128 - ::s'" "  SaveFolder = '$data/rec/'" \
            "  Schedule = '$(printf '1%.0s' $(seq 56))' + '$(printf '1%.0s' $(seq 56))' + '$(printf '1%.0s' $(seq 56))'" \
            "  SchedulerEnabled = True" "  PreventSleep = False" "  FirstRun = False" "  RecDeleteOld = False" \
            "  LangDir = '$lang'" "  StyleName = '$style.qss'" "  X = 40" "  Y = 40" "  W2 = 560" "  H2 = 300" \
            "  State2 = 0" "end" > "$data/logger.xml"
        XDG_DATA_HOME=$work/xdg XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=xcb "$prog/quorvel" \
            >"$work/quorvel.out" 2>&1 &
        qpid=$!
        sleep 8
        main=$(xdotool search --sync --onlyvisible --pid "$qpid" | head -1)
        grab "$main" "$out/main-$lang-$style.png"
        # The Scheduler button (there is no window manager to take a key press).
        xdotool mousemove --window "$main" 60 105 click 1 mousemove 1020 760
        sleep 1.5
        sched=$(newest "$main")
        [ -n "$sched" ] && grab "$sched" "$out/scheduler-$lang-$style.png"
        [ -n "$sched" ] && press "$sched" Escape
        # The Archive button; the second recording is played (a click on its row and Enter).
        xdotool mousemove --window "$main" 160 105 click 1 mousemove 1020 760
        sleep 1.5
        archive=$(newest "$main")
        if [ -n "$archive" ]; then
            xdotool mousemove --window "$archive" 120 62 click 1 mousemove 1020 760
            press "$archive" Return
            sleep 1.5
            grab "$archive" "$out/archive-$lang-$style.png"
            press "$archive" Escape
        fi
        # The prelisten button (top right): the window once it plays.
        xdotool mousemove --window "$main" 530 37 click 1 mousemove 1020 760
        sleep 2.5
        prelisten=$(newest "$main")
        [ -n "$prelisten" ] && grab "$prelisten" "$out/prelisten-$lang-$style.png"
        [ -n "$prelisten" ] && press "$prelisten" Escape
        # The settings window (Ctrl+O), from it the source wizard and the e-mail window.
        press "$main" ctrl+o
        settings=$(newest "$main")
        if [ -n "$settings" ]; then
            grab "$settings" "$out/settings-$lang-$style.png"
            xdotool mousemove --window "$settings" $(button_at tsWeb) click 1 mousemove 1020 760
            sleep 1
            grab "$settings" "$out/settings-web-$lang-$style.png"
            xdotool mousemove --window "$settings" $(button_at TabSheet1) click 1 mousemove 1020 760
            sleep 1
            for button in btChangeSource btEmailSettings; do
                xdotool mousemove --window "$settings" $(button_at "$button") click 1 mousemove 1020 760
                sleep 1.5
                dialog=$(newest "$main" "$settings")
                name=sourcewizard
                [ "$button" = btEmailSettings ] && name=emailsettings
                [ -n "$dialog" ] && grab "$dialog" "$out/$name-$lang-$style.png" && press "$dialog" Escape
            done
            press "$settings" Escape
        fi
        kill -TERM "$qpid"
        for _ in $(seq 50); do kill -0 "$qpid" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$qpid" 2>/dev/null || true
        wait "$qpid" || true
        echo "$lang $style: done"
    done
done
echo "pictures in $out"
