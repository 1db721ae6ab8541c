#!/usr/bin/env bash
# Installs what is missing, builds the release plugin and the stand-in host, and opens a media
# file through the plugin's VapourSynth filter TQLibavSource: the clip's properties, the md5 of
# a few frames requested out of order, and the first frame's properties.
# Usage: ./run.sh [MEDIA_FILE]   (without one, a small H.264 sample is made with ffmpeg)
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target velmorsource velmohost velmodump >/dev/null
media=${1:-}
if [ -z "$media" ]; then
  media="$build/sample.mp4"
  [ -f "$media" ] || ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$media"
fi
[ -f "$media" ] || { echo "run.sh: no such file: $media" >&2; exit 1; }
host=("$build/velmohost" --plugin "$build/libvelmorsource.so")
echo "Plugin: $build/libvelmorsource.so"
echo "Opening $media with velmo.TQLibavSource (the index is kept beside it as $media.tqi)"
# The first open builds the index (or reuses it) and gives the clip's length; the frames asked
# for stay inside the clip: 0, 1, 2, the middle one and the one at a tenth, in that order.
clip=$("${host[@]}" TQLibavSource "$media")
count=$(sed -n 's/^num_frames=//p' <<<"$clip")
[ "${count:-0}" -gt 0 ] || { echo "run.sh: $media has no video frames" >&2; exit 1; }
frames=""
for n in 0 1 2 $((count / 2)) $((count / 10)); do
  [ "$n" -lt "$count" ] || n=$((count - 1))
  case ",$frames," in *",$n,"*) ;; *) frames="${frames:+$frames,}$n" ;; esac
done
"${host[@]}" --frames "$frames" --md5 --props 0 TQLibavSource "$media"
