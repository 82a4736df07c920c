#!/usr/bin/env bash
# Installs a build into a private DESTDIR and checks the tree: the program folder
# /usr/lib/quorvel/ with its modules and links to the data in /usr/share/quorvel/, the links in
# /usr/bin/, the manual pages and the package's documentation, the desktop entry, icon and units
# in the system's places; the units pass systemd-analyze verify (when present); the installed
# program starts (--help, and --status finds no logger: exit 2); and, when cpack and dpkg-deb are
# there, the .deb holds the same files, names its dependencies and passes lintian.
#   scripts/check-install.sh <build folder>
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail=0
check() {  # check <what> <command...>
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

DESTDIR="$work/root" cmake --install "$build" >"$work/install.log"
root=$work/root
prog=$root/usr/lib/quorvel
for f in quorvel libquorvel_desktop.so libquorvel_headless.so libqv_ffmpeg.so; do
    check "program folder has $f" test -f "$prog/$f" -a ! -L "$prog/$f"
done
for f in Lang/En/logger.ini Lang/De/logger.ini Style/Dark.qss Style/Light.qss; do
    check "data folder has $f" test -f "$root/usr/share/quorvel/$f" -a ! -L "$root/usr/share/quorvel/$f"
    check "program folder reaches $f" test -f "$prog/$f"
done
check "Lang and Style are relative links" test "$(readlink "$prog/Lang") $(readlink "$prog/Style")" = \
    "../../share/quorvel/Lang ../../share/quorvel/Style"
check "quorvel is executable" test -x "$prog/quorvel"
check "/usr/bin/quorvel links to it" test "$(readlink "$root/usr/bin/quorvel")" = ../lib/quorvel/quorvel
check "Plugins folder" test -d "$prog/Plugins"
if grep -q 'quorvel_guard' "$build/build.ninja" 2>/dev/null; then
    check "program folder has quorvel_guard" test -x "$prog/quorvel_guard"
    check "/usr/bin/quorvel_guard links to it" test "$(readlink "$root/usr/bin/quorvel_guard")" = ../lib/quorvel/quorvel_guard
fi
check "desktop entry" grep -q '^Exec=/usr/bin/quorvel$' "$root/usr/share/applications/quorvel.desktop"
check "icon" grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/quorvel.svg"
check "system unit" grep -q '^ExecStart=/usr/bin/quorvel --headless$' "$root/lib/systemd/system/quorvel@.service"
check "user unit" grep -q '^ExecStart=/usr/bin/quorvel$' "$root/usr/lib/systemd/user/quorvel.service"
check "nothing outside the known places" \
    test -z "$(cd "$root" && find . ! -type d | grep -v -e '^./usr/lib/quorvel/' -e '^./usr/share/quorvel/' \
        -e '^./usr/bin/quorvel$' -e '^./usr/bin/quorvel_guard$' -e '^./usr/share/applications/' \
        -e '^./usr/share/icons/' -e '^./lib/systemd/system/' -e '^./usr/lib/systemd/user/' \
        -e '^./usr/share/man/man1/' -e '^./usr/share/doc/quorvel/' -e '^./usr/share/metainfo/')"
for f in usr/share/man/man1/quorvel.1.gz usr/share/man/man1/quorvel_guard.1.gz usr/share/doc/quorvel/changelog.gz; do
    check "$f is compressed without name and time" bash -c "gzip -t '$root/$f' && [ \"\$(od -An -tu4 -j4 -N4 '$root/$f' | tr -d ' ')\" = 0 ]"
done
check "copyright file in DEP-5" grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$root/usr/share/doc/quorvel/copyright"
# man reads the pages as `man quorvel` would and reports every roff or formatting problem.
if command -v man >/dev/null; then
    manwarn() {
        local out
        out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null) && [ -z "$out" ] ||
            { echo "$out"; return 1; }
    }
    for page in quorvel.1.gz quorvel_guard.1.gz; do
        check "man --warnings reads $page cleanly" manwarn "$root/usr/share/man/man1/$page"
    done
fi

# The units as systemd reads them, pointed at the staged program (verify wants it to exist).
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/units"
    for u in quorvel@.service quorvel.service; do
        find "$root" -name "$u" -exec sed "s|/usr/bin/quorvel|$root/usr/bin/quorvel|" {} \; >"$work/units/$u"
    done
    cp "$work/units/quorvel@.service" "$work/units/quorvel@studio1.service"
    # An unknown key is only a warning to verify: any word from it fails the check.
    verify() {
        local out
        out=$(systemd-analyze verify --man=no "$work/units/quorvel@studio1.service" "$work/units/quorvel.service" 2>&1) &&
            [ -z "$out" ] || { echo "$out"; return 1; }
    }
    check "systemd-analyze verify" verify
fi

# The desktop entry as desktop environments read it: errors and warnings fail.
validate_desktop() {
    local out rc=0
    out=$(desktop-file-validate "$1" 2>&1) || rc=$?
    [ "$rc" = 0 ] && ! grep -qiE 'error|warning' <<<"$out" || { echo "$out"; return 1; }
}
check "desktop-file-validate is installed" bash -c "command -v desktop-file-validate >/dev/null"
command -v desktop-file-validate >/dev/null &&
    check "desktop-file-validate" validate_desktop "$root/usr/share/applications/quorvel.desktop"

# The AppStream metainfo as software centres read it (without fetching the screenshots).
metainfo=$(ls "$root"/usr/share/metainfo/*.metainfo.xml 2>/dev/null | head -1)
check "AppStream metainfo" test -n "$metainfo"
check "appstreamcli is installed" bash -c "command -v appstreamcli >/dev/null"
validate_metainfo() {
    local out
    out=$(appstreamcli validate --no-net "$1" 2>&1) || { echo "$out"; return 1; }
}
if [ -n "$metainfo" ] && command -v appstreamcli >/dev/null; then
    check "appstreamcli validate" validate_metainfo "$metainfo"
    check "metainfo launches the desktop entry" grep -q '<launchable type="desktop-id">quorvel.desktop</launchable>' "$metainfo"
    for shot in $(grep -o '[^/]*\.png</image>' "$metainfo" | sed 's|</image>||'); do
        check "screenshot $shot is in docs/screenshots" test -f "$(dirname "$0")/../docs/screenshots/$shot"
    done
fi

check "installed program starts" bash -c "'$root/usr/bin/quorvel' --help | grep -q -- --headless"
status=0
XDG_DATA_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/run" QUORVEL_UID=check "$root/usr/bin/quorvel" --status >"$work/status.out" || status=$?
check "status without a logger exits 2" test "$status" = 2
# Without QUORVEL_UID the installed program's data folder is the user's, never the program folder.
status=0
env -u QUORVEL_UID XDG_DATA_HOME="$work/xdg-default" XDG_RUNTIME_DIR="$work/run" \
    "$root/usr/bin/quorvel" --status --json >"$work/status-default.json" || status=$?
check "installed program's data folder is the user's" test -d "$work/xdg-default/Brindlework/Quorvel_Default" \
    -a "$status" = 2

# Installs the .deb with dpkg into a private root (its maintainer scripts leave this system's
# users alone there), lets its `quorvel --headless` record a private PulseAudio null sink's monitor
# for a minute, and removes it again: every file it installed must be gone.
dpkg_round_trip() {
    local deb=$1 droot=$work/dpkgroot
    mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates"
    touch "$droot/var/lib/dpkg/status"
    local dpkg_opts=(--root="$droot" --force-script-chrootless --force-not-root)
    # The private root has no packages at all: its dependencies are this system's.
    dpkg "${dpkg_opts[@]}" --force-depends -i "$deb" >"$work/dpkg-i.log" 2>&1 || cat "$work/dpkg-i.log"
    check "dpkg installs the .deb" test -x "$droot/usr/bin/quorvel"
    dpkg "${dpkg_opts[@]}" -L quorvel >"$work/dpkg.list"
    check "dpkg lists the program" grep -qx /usr/lib/quorvel/libquorvel_headless.so "$work/dpkg.list"

    mkdir -p "$work/pulse/run" "$work/pulse/state"
    cat >"$work/pulse/test.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$work/pulse/native
load-module module-null-sink sink_name=rec_sink rate=44100 channels=2
set-default-sink rec_sink
PA
    PULSE_RUNTIME_PATH=$work/pulse/run PULSE_STATE_PATH=$work/pulse/state \
        pulseaudio -n -F "$work/pulse/test.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --log-target=file:"$work/pulse/pulse.log" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do PULSE_SERVER=unix:$work/pulse/native pactl info >/dev/null 2>&1 && break; sleep 0.05; done
    local data=$work/pkgxdg/Brindlework/Quorvel_pkg
    mkdir -p "$data/Log"
    printf "object TLoggerIni\r\n  DevType = 1\r\n  DevID = 'rec_sink.monitor'\r\n  curencprs = 'lame -r -s %%SR -b 64 -a -m m - ::s'\r\n  SaveFolder = '%s/rec/'\r\n  iSplitMin = 1\r\n  SplitRecords = True\r\n  Schedule = '%s' + '%s' + '%s'\r\n  SchedulerEnabled = True\r\n  PreventSleep = False\r\n  RecDeleteOld = False\r\nend\r\n" \
        "$data" "$(printf '1%.0s' $(seq 56))" "$(printf '1%.0s' $(seq 56))" "$(printf '1%.0s' $(seq 56))" \
        >"$data/logger.xml"
    printf 'autospawn = no\n' >"$work/client.conf"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM QUORVEL_UID=pkg XDG_DATA_HOME="$work/pkgxdg" \
        XDG_RUNTIME_DIR="$work/run" PULSE_SERVER=unix:$work/pulse/native PULSE_CLIENTCONFIG="$work/client.conf" \
        "$droot/usr/bin/quorvel" --headless >"$work/headless.out" 2>&1 &
    local logger=$!
    sleep 65

    # The next version of the package (the same files under a higher version), installed over
    # this one while the station records: dpkg replaces the files under the running logger.
    dpkg-deb -R "$deb" "$work/next"
    sed -i 's/^Version: .*/&+1/' "$work/next/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null
    # Finished: not the newest file, and untouched for 10 s (an ended file's encoder still takes
    # the audio of the encoder delay, a few seconds, after the next file has begun).
    for _ in $(seq 1 40); do
        find "$data/rec" -name '*.mp3' -printf '%T@ %p\n' | sort -n | head -n -1 |
            awk -v now="$(date +%s)" '$1 < now - 10 { print $2 }' | xargs -r md5sum >"$work/finished.md5"
        [ -s "$work/finished.md5" ] && break
        sleep 1
    done
    check "finished recordings before the upgrade" test -s "$work/finished.md5"
    dpkg "${dpkg_opts[@]}" --force-depends -i "$work/next.deb" >"$work/dpkg-u.log" 2>&1 || cat "$work/dpkg-u.log"
    check "dpkg upgrades the package" \
        test "$(dpkg-query --root="$droot" -W -f '${Version}' quorvel)" = "$(dpkg-deb -f "$deb" Version)+1"
    check "the logger records on through the upgrade" kill -0 "$logger"

    # What the new postinst asks systemd for (try-restart of each running station; there is no
    # systemd here): the old logger closes in order, the upgraded program records the next file.
    find "$data/rec" -name '*.mp3' | sort >"$work/before.list"
    local stopped
    stopped=$(date +%s.%N)
    kill -TERM "$logger"
    local rc=0
    wait "$logger" || rc=$?
    check "the packaged headless logger closes in order (status 0)" test "$rc" = 0
    check "it logged its start and its exit" grep -q '\] Exit$' "$work/headless.out"
    check "it recorded at least a minute" \
        test "$(find "$data/rec" -name '*.mp3' -size +100k 2>/dev/null | wc -l)" -ge 1
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM QUORVEL_UID=pkg XDG_DATA_HOME="$work/pkgxdg" \
        XDG_RUNTIME_DIR="$work/run" PULSE_SERVER=unix:$work/pulse/native PULSE_CLIENTCONFIG="$work/client.conf" \
        "$droot/usr/bin/quorvel" --headless >"$work/headless2.out" 2>&1 &
    logger=$!
    local gap=""
    for _ in $(seq 300); do
        if [ -n "$(find "$data/rec" -name '*.mp3' | sort | comm -13 "$work/before.list" -)" ]; then
            gap=$(awk -v a="$stopped" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
            break
        fi
        sleep 0.1
    done
    # A figure for people, not a condition: from the old logger's SIGTERM to the new one's first file.
    echo "upgrade: ${gap:-no new file after 30} s without a file while the station restarts"
    check "the upgraded logger records a new file" test -n "$gap"
    sleep 10
    kill -TERM "$logger"
    rc=0
    wait "$logger" || rc=$?
    check "the upgraded logger closes in order (status 0)" test "$rc" = 0
    check "the recordings finished before the upgrade are untouched" md5sum -c --quiet "$work/finished.md5"
    check "the archive index is kept" test -n "$(find "$data/Log" -type f -size +0c 2>/dev/null)"

    dpkg "${dpkg_opts[@]}" -r quorvel >"$work/dpkg-r.log" 2>&1 || cat "$work/dpkg-r.log"
    local left=""
    while read -r f; do
        [ -f "$droot$f" ] || [ -L "$droot$f" ] && left+=" $f"
    done <"$work/dpkg.list"
    check "dpkg -r removes every installed file" test -z "$left"
    check "dpkg -r leaves no folder of ours" test ! -e "$droot/usr/lib/quorvel" -a ! -e "$droot/usr/share/quorvel"

    # Purge: the links that enabled a station go, its data stays unless the administrator asks.
    local wants=$droot/etc/systemd/system/multi-user.target.wants station=$droot/var/lib/quorvel/Brindlework/Quorvel_pkg
    mkdir -p "$wants" "$station/Log"
    ln -sf /lib/systemd/system/quorvel@.service "$wants/quorvel@pkg.service"
    echo index >"$station/Log/index"
    dpkg "${dpkg_opts[@]}" --purge quorvel >"$work/dpkg-p.log" 2>&1 || cat "$work/dpkg-p.log"
    check "dpkg --purge removes the station's unit link" test ! -L "$wants/quorvel@pkg.service"
    check "dpkg --purge keeps the station's data" test -f "$station/Log/index"
    dpkg "${dpkg_opts[@]}" --force-depends -i "$deb" >>"$work/dpkg-p.log" 2>&1 || cat "$work/dpkg-p.log"
    QUORVEL_PURGE_DATA=yes dpkg "${dpkg_opts[@]}" --purge quorvel >>"$work/dpkg-p.log" 2>&1 || cat "$work/dpkg-p.log"
    check "dpkg --purge with QUORVEL_PURGE_DATA=yes removes the data" test ! -e "$droot/var/lib/quorvel"
}

if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
    (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) || cat "$work/cpack.log"
    deb=$(ls "$work"/deb/*.deb 2>/dev/null | head -1)
    check ".deb built" test -n "$deb"
    if [ -n "$deb" ]; then
        dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$work/deb.files"
        (cd "$root" && find . ! -type d | sed 's|^\.||' | sort) >"$work/tree.files"
        check ".deb holds the installed files" diff "$work/tree.files" "$work/deb.files"
        # Debian's own checker on the package and its debug symbols: any error or warning fails.
        check "lintian is installed" bash -c "command -v lintian >/dev/null"
        if command -v lintian >/dev/null; then
            run_lintian() {
                lintian --fail-on error,warning "$@" >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out"; return 1; }
            }
            check "lintian: no errors or warnings" run_lintian "$deb" "$work"/deb/*.ddeb
        fi
        depends=$(dpkg-deb -f "$deb" Depends)
        for lib in libqt6widgets6 libqt6core6 libpulse0 libasound2 libsoxr0 libavformat libcurl4 libsystemd0 \
                   qt6-qpa-plugins; do
            check ".deb depends on $lib" grep -q "$lib" <<<"$depends"
        done
        recommends=$(dpkg-deb -f "$deb" Recommends)
        for enc in lame vorbis-tools ffmpeg flac opus-tools; do
            check ".deb recommends $enc" grep -q "$enc" <<<"$recommends"
        done
        check ".deb makes the service user" bash -c "dpkg-deb -I '$deb' postinst | grep -q 'adduser --system'"
        # The packed program runs from where the package puts it (its modules found beside it).
        dpkg-deb -x "$deb" "$work/unpacked"
        status=0
        XDG_DATA_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/run" QUORVEL_UID=check \
            "$work/unpacked/usr/bin/quorvel" --status --json >"$work/status.json" || status=$?
        check "packed program's status without a logger exits 2" test "$status" = 2
        check "packed program's status is JSON" grep -q '"state":"no instance"' "$work/status.json"
        if command -v dpkg >/dev/null && command -v pulseaudio >/dev/null && command -v lame >/dev/null; then
            dpkg_round_trip "$deb"
        fi
    fi
fi
exit "$fail"
