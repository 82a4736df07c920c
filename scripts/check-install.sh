#!/usr/bin/env bash
# Installs a build into a private DESTDIR and checks the tree: the program folder with its
# modules and data, the desktop entry, icon and units in the system's places; the units pass
# systemd-analyze verify (when present); the installed program starts (--help, and --status
# finds no logger: exit 2); and, when cpack and dpkg-deb are there, the .deb holds the same
# files and names its dependencies.
#   scripts/check-install.sh <build folder>
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # check <what> <command...>
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

DESTDIR="$work/root" cmake --install "$build" --prefix /opt/quorvel >"$work/install.log"
root=$work/root
prog=$root/opt/quorvel
for f in quorvel libquorvel_desktop.so libquorvel_headless.so Lang/En/logger.ini Lang/De/logger.ini \
         Style/Dark.qss Style/Light.qss; do
    check "program folder has $f" test -f "$prog/$f"
done
check "quorvel is executable" test -x "$prog/quorvel"
check "Plugins folder" test -d "$prog/Plugins"
if grep -q 'quorvel_guard' "$build/build.ninja" 2>/dev/null; then
    check "program folder has quorvel_guard" test -x "$prog/quorvel_guard"
fi
check "desktop entry" grep -q '^Exec=/opt/quorvel/quorvel$' "$root/usr/share/applications/quorvel.desktop"
check "icon" grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/quorvel.svg"
check "system unit" grep -q '^ExecStart=/opt/quorvel/quorvel --headless$' "$root/lib/systemd/system/quorvel@.service"
check "user unit" grep -q '^ExecStart=/opt/quorvel/quorvel$' "$root/usr/lib/systemd/user/quorvel.service"
check "nothing outside the known places" \
    test -z "$(cd "$root" && find . -type f | grep -v -e '^./opt/quorvel/' -e '^./usr/share/applications/' \
        -e '^./usr/share/icons/' -e '^./lib/systemd/system/' -e '^./usr/lib/systemd/user/')"

# The units as systemd reads them, pointed at the staged program (verify wants it to exist).
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/units"
    for u in quorvel@.service quorvel.service; do
        find "$root" -name "$u" -exec sed "s|/opt/quorvel/|$prog/|" {} \; >"$work/units/$u"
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

check "installed program starts" bash -c "'$prog/quorvel' --help | grep -q -- --headless"
status=0
XDG_DATA_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/run" QUORVEL_UID=check "$prog/quorvel" --status >"$work/status.out" || status=$?
check "status without a logger exits 2" test "$status" = 2

if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
    (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) || cat "$work/cpack.log"
    deb=$(ls "$work"/deb/*.deb 2>/dev/null | head -1)
    check ".deb built" test -n "$deb"
    if [ -n "$deb" ]; then
        dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$work/deb.files"
        (cd "$root" && find . -type f | sed 's|^\.||' | sort) >"$work/tree.files"
        check ".deb holds the installed files" diff "$work/tree.files" "$work/deb.files"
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
            "$work/unpacked/opt/quorvel/quorvel" --status --json >"$work/status.json" || status=$?
        check "packed program's status without a logger exits 2" test "$status" = 2
        check "packed program's status is JSON" grep -q '"state":"no instance"' "$work/status.json"
    fi
fi
exit "$fail"
