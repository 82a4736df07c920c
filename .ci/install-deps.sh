#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quorvel needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools libqt6dbus6 libqt6svg6 libgl-dev
  libsoxr-dev libflac-dev libpulse-dev libasound2-dev libjack-jackd2-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libcurl4-openssl-dev libssl-dev libmicrohttpd-dev libsystemd-dev dpkg-dev lintian desktop-file-utils appstream man-db
  pulseaudio pulseaudio-utils jackd2 alsa-utils libasound2-plugins
  pipewire pipewire-pulse wireplumber
  lame vorbis-tools ffmpeg flac opus-tools sox
  icecast2 curl faketime python3-aiosmtpd python3-numpy openssl
  xvfb xauth dbus libxcb1-dev clang-format
  pkexec python3-selenium chromium chromium-driver nginx-light
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
