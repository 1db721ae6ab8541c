#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing; packages
# named as arguments (the benches' peers) are installed with them.
set -euo pipefail
packages=(cmake g++ make pkg-config ffmpeg
          libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
          libgtest-dev
          clang libclang-rt-14-dev # clang and its libFuzzer runtime, for the fuzz targets
          "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
