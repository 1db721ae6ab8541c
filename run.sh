#!/usr/bin/env bash
# Installs what is missing, builds the release plugin and opens a media file through it.
# Usage: ./run.sh [MEDIA_FILE]
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ ! -x "$build/velmohost" ]; then
  echo "Built $build/libvelmorsource.so (the host bindings are not in place yet; nothing to open)."
  exit 0
fi
media=${1:-}
if [ -z "$media" ]; then
  media="$build/sample.mp4"
  [ -f "$media" ] || ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$media"
fi
out="$build/run-frames.y4m"
"$build/velmohost" --frames 0,1,2,10 --md5 --out "$out" TQLibavSource "$media"
echo "Frames written to $out"
