#!/usr/bin/env bash
# Generates the small media files the tests read, into the folder given.
# Files are kept between runs; a change to this script regenerates them all.
# To add a file: add one `gen NAME ffmpeg-arguments...` line below.
set -euo pipefail
out=${1:?usage: generate.sh OUTPUT_DIR}
stamp=$(cat "$0" "$(dirname "$0")/join_descriptions.py" | md5sum | cut -d' ' -f1)
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"
if [ -f .stamp ] && [ "$(cat .stamp)" = "$stamp" ]; then
  exit 0
fi
rm -f .stamp

export SVT_LOG=1 # SVT-AV1 logs to stderr whatever the log level
FF=(ffmpeg -hide_banner -loglevel error -nostdin -y)
# Deterministic, small inputs.
V="testsrc2=size=160x120:rate=25:duration=2"
A="sine=frequency=440:sample_rate=48000:duration=2"
A2="aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=2"
X264=(-c:v libx264 -preset veryfast -x264-params keyint=12:min-keyint=12:bframes=3:scenecut=0 -pix_fmt yuv420p)

pids=()
names=()
gen() {
  local name=$1; shift
  ( "${FF[@]}" "$@" "tmp.$name" && mv "tmp.$name" "$name" ) &
  pids+=($!); names+=("$name")
}

# Video with audio in common containers.
gen h264.mp4       -f lavfi -i "$V" -f lavfi -i "$A2" "${X264[@]}" -c:a aac -b:a 64k -shortest
gen h264.mkv       -f lavfi -i "$V" -f lavfi -i "$A2" "${X264[@]}" -c:a ac3 -b:a 96k -shortest
gen hevc.mp4       -f lavfi -i "$V" -c:v libx265 -preset ultrafast -x265-params keyint=12:min-keyint=12:bframes=3:scenecut=0:log-level=error -pix_fmt yuv420p -tag:v hvc1
gen mpeg2.ts       -f lavfi -i "$V" -f lavfi -i "$A" -c:v mpeg2video -bf 2 -g 12 -b:v 400k -c:a mp2 -b:a 96k -shortest
# Interlaced H.264, top field first.
gen h264_interlaced.mkv -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" -c:v libx264 -preset veryfast -flags +ildct+ilme -top 1 -x264-params keyint=12:bframes=2:scenecut=0 -pix_fmt yuv420p
# Audio starting half a second after the video.
gen audio_late.mkv -f lavfi -i "$V" -itsoffset 0.5 -f lavfi -i "$A2" -map 0:v -map 1:a "${X264[@]}" -c:a aac -b:a 64k
# Variable frame rate: 25 fps for a second, then 50 fps.
gen vfr.mkv        -f lavfi -i "testsrc2=size=160x120:rate=50:duration=2" -vf "select='lt(n\,50)*not(mod(n\,2))+gte(n\,50)'" -fps_mode vfr -enc_time_base 1/100000 "${X264[@]}"
# Lossless video in several pixel formats.
gen ffv1_yuv420p10.mkv -f lavfi -i "$V" -c:v ffv1 -pix_fmt yuv420p10le
gen ffv1_yuv422p.mkv   -f lavfi -i "$V" -c:v ffv1 -pix_fmt yuv422p
gen ffv1_yuv444p.mkv   -f lavfi -i "$V" -c:v ffv1 -pix_fmt yuv444p
gen ffv1_rgb.mkv       -f lavfi -i "$V" -c:v ffv1 -pix_fmt bgr0
gen ffv1_gbrp10.mkv    -f lavfi -i "testsrc2=size=160x120:rate=25:duration=0.4" -c:v ffv1 -pix_fmt gbrp10le
# Packed 4:2:2 stored as it is: QuickTime '2vuy' and rawvideo YVYU.
gen uyvy422.mov    -f lavfi -i "$V" -frames:v 10 -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy
gen yvyu422.nut    -f lavfi -i "$V" -frames:v 10 -c:v rawvideo -pix_fmt yvyu422
# Audio only.
gen aac.m4a        -f lavfi -i "$A2" -c:a aac -b:a 64k
gen ac3.ac3        -f lavfi -i "$A2" -c:a ac3 -b:a 96k
gen pcm_s16.wav    -f lavfi -i "$A2" -c:a pcm_s16le
gen mp3.mp3        -f lavfi -i "$A2" -c:a libmp3lame -b:a 64k
gen flac.flac      -f lavfi -i "$A2" -c:a flac
# Two video streams (the second larger) and two audio streams; a cover picture before the film.
gen multi_stream.mkv -f lavfi -i "$V" -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" -f lavfi -i "$A2" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -map 0:v -map 1:v -map 2:a -map 3:a "${X264[@]}" -c:a:0 aac -b:a:0 64k -c:a:1 ac3 -b:a:1 96k
gen cover.mp4      -f lavfi -i "color=red:size=640x480:rate=1:duration=1" -f lavfi -i "$V" -map 0:v -map 1:v -c:v:0 mjpeg -c:v:1 libx264 -preset veryfast -pix_fmt:v:1 yuv420p -disposition:v:0 attached_pic
gen wmv2.asf       -f lavfi -i "$V" -f lavfi -i "$A2" -c:v wmv2 -g 12 -c:a wmav2 -b:a 64k -shortest

# Segments for the parameter-change file.
gen seg_a.ts -f lavfi -i "testsrc2=size=160x120:rate=25:duration=1" "${X264[@]}" -bsf:v h264_mp4toannexb
gen seg_b.ts -f lavfi -i "testsrc2=size=176x144:rate=25:duration=1" "${X264[@]}" -bsf:v h264_mp4toannexb
# Segments for the MPEG-2 file whose picture size changes mid-stream.
gen mseg_a.ts -f lavfi -i "testsrc2=size=160x120:rate=25:duration=1" -c:v mpeg2video -bf 2 -g 12
gen mseg_b.ts -f lavfi -i "testsrc=size=176x144:rate=25:duration=1" -c:v mpeg2video -bf 2 -g 12
# Open GOPs: B-pictures after a recovery-point I-picture refer to the GOP before it.
gen h264_opengop.mkv -f lavfi -i "$V" -c:v libx264 -preset veryfast -x264-params keyint=12:min-keyint=12:bframes=3:scenecut=0:open-gop=1 -pix_fmt yuv420p
# Periodic intra refresh: its random access points are P-pictures with recovery point SEIs,
# the one at frame 48 of frame_num 0.
gen h264_ir.mp4 -f lavfi -i "testsrc2=size=160x120:rate=25:duration=3" -c:v libx264 -preset veryfast -x264-params keyint=24:bframes=0:intra-refresh=1:scenecut=0 -pix_fmt yuv420p
# Intra-only pictures that a decoder rejects outright once a byte is damaged.
gen png.mkv -f lavfi -i "testsrc2=size=160x120:rate=25:duration=1" -c:v png
# ISO base media and QuickTime files of every family the box reader serves.
V1="testsrc2=size=160x120:rate=25:duration=1"
A1="aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=1"
printf ';FFMETADATA1\ntitle=Chaptered\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n' > iso_chapters.txt
printf '1\n00:00:00,000 --> 00:00:00,500\nHello\n\n2\n00:00:00,500 --> 00:00:01,000\nWorld\n' > iso_subtitles.srt
gen iso_faststart.mp4 -f lavfi -i "$V1" -f lavfi -i "$A1" "${X264[@]}" -c:a aac -b:a 64k -movflags +faststart -metadata title=Faststart -metadata comment=Boxes
gen iso_frag.mp4   -f lavfi -i "$V1" -f lavfi -i "$A1" "${X264[@]}" -c:a aac -b:a 64k -movflags frag_keyframe+empty_moov
gen iso_dash.mp4   -f lavfi -i "$V1" -f lavfi -i "$A1" "${X264[@]}" -c:a aac -b:a 64k -movflags dash+frag_keyframe+global_sidx
gen iso.ismv       -f lavfi -i "$V1" -f lavfi -i "$A1" "${X264[@]}" -c:a aac -b:a 64k -f ismv
gen iso.mov        -f lavfi -i "$V1" -f lavfi -i "$A1" -f lavfi -i "$A1" -map 0 -map 1 -map 2 "${X264[@]}" -c:a:0 pcm_s16le -c:a:1 aac -b:a:1 64k
gen iso.3gp        -f lavfi -i "$V1" -f lavfi -i "$A1" "${X264[@]}" -c:a aac -b:a 64k -f 3gp
gen iso.m4a        -f lavfi -i "$A1" -f lavfi -i "color=blue:size=64x64:duration=1" -map 0 -map 1 -c:a aac -b:a 64k -c:v:0 mjpeg -frames:v 1 -disposition:v:0 attached_pic -metadata artist=Someone -metadata album=Boxes -f ipod
gen iso_text.mp4   -f lavfi -i "$V1" -i iso_subtitles.srt -i iso_chapters.txt -map 0 -map 1 -map_metadata 2 -map_chapters 2 "${X264[@]}" -c:s mov_text
# Timelines: negative composition offsets (version-1 'ctts', and version-1 'trun' in fragments), fragments with default-base-is-moof
# and trex/tfhd defaults, fragments of one frame each (first-sample flags, tfdt).
gen iso_negcts.mp4 -f lavfi -i "$V1" "${X264[@]}" -movflags +negative_cts_offsets
gen iso_frag_negcts.mp4 -f lavfi -i "$V1" "${X264[@]}" -movflags frag_keyframe+empty_moov+negative_cts_offsets
gen iso_frag_moof.mp4 -f lavfi -i "$V1" -f lavfi -i "$A1" "${X264[@]}" -c:a aac -b:a 64k -movflags frag_keyframe+empty_moov+default_base_moof
gen iso_frag_each.mp4 -f lavfi -i "$V1" -f lavfi -i "$A1" "${X264[@]}" -c:a aac -b:a 64k -movflags frag_every_frame+empty_moov+separate_moof
# Fragments of 0.2 s in a group of 50 pictures: most start at a picture that is no random
# access point, yet the fragment random-access table lists every one.
gen iso_frag_dur.mp4 -f lavfi -i "$V" -c:v libx264 -preset veryfast -x264-params keyint=50:min-keyint=50:bframes=3:scenecut=0 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov -frag_duration 200000
# One fragment of the whole clip: one run whose samples carry their own flags.
gen iso_frag_one.mp4 -f lavfi -i "$V" "${X264[@]}" -movflags empty_moov+default_base_moof -frag_duration 3000000
# Audio tracks for the ISO-media reader: MP3 and AC-3 (no pre-roll groups), ALAC, 24-bit,
# float and 8-bit ('raw ' unsigned, 'sowt' signed) PCM in MOV, and AAC without an edit list
# (whose priming the tests name by gapless metadata instead).
gen iso_mp3.mp4    -f lavfi -i "$A2" -c:a libmp3lame -b:a 64k
gen iso_ac3.mp4    -f lavfi -i "$A2" -c:a ac3 -b:a 96k
gen iso_alac.m4a   -f lavfi -i "$A2" -c:a alac
gen iso_pcm_s24be.mov -f lavfi -i "$A1" -c:a pcm_s24be
gen iso_pcm_f32.mov -f lavfi -i "$A1" -c:a pcm_f32le
gen iso_pcm_u8.mov -f lavfi -i "$A1" -c:a pcm_u8
gen iso_pcm_s8.mov -f lavfi -i "$A1" -c:a pcm_s8
gen iso_aac_noedit.m4a -f lavfi -i "$A2" -c:a aac -b:a 64k -use_editlist 0 -fflags +bitexact
# Opus in MP4: its edit list starts at the pre-skip and its last sample's duration ends with
# the stream, short of the frame it decodes to; and the same without an edit list.
gen iso_opus.mp4   -f lavfi -i "$A2" -c:a libopus -b:a 64k
gen iso_opus_noedit.mp4 -f lavfi -i "$A2" -c:a libopus -b:a 64k -use_editlist 0
# Video of every family the ISO-media reader decodes: H.264 open GOPs with B-pyramid, HEVC
# 10-bit, MPEG-4 Part 2 and MPEG-2 with B-frames, ProRes, MJPEG, VP9 in MP4, RGB (PNG) and
# 8-bit 4:2:2 H.264.
gen iso_opengop.mp4 -f lavfi -i "$V" -c:v libx264 -preset veryfast -x264-params keyint=12:min-keyint=12:bframes=3:b-pyramid=normal:scenecut=0:open-gop=1 -pix_fmt yuv420p
gen iso_hevc10.mp4 -f lavfi -i "$V" -c:v libx265 -preset ultrafast -x265-params keyint=12:min-keyint=12:bframes=3:scenecut=0:log-level=error -pix_fmt yuv420p10le -tag:v hvc1
gen iso_mpeg4.mp4  -f lavfi -i "$V" -c:v mpeg4 -bf 2 -g 12 -q:v 4
gen iso_mpeg2.mov  -f lavfi -i "$V" -c:v mpeg2video -bf 2 -g 12 -b:v 800k
gen iso_prores.mov -f lavfi -i "$V" -c:v prores_ks -profile:v 2
gen iso_mjpeg.mov  -f lavfi -i "$V" -c:v mjpeg -q:v 5
gen iso_vp9.mp4    -f lavfi -i "$V" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 12 -b:v 300k
gen iso_rgb.mov    -f lavfi -i "$V" -c:v png -pix_fmt rgb24
gen iso_yuv422.mp4 -f lavfi -i "$V" "${X264[@]/yuv420p/yuv422p}"
gen iso_one_frame.mp4 -f lavfi -i "$V" -frames:v 1 "${X264[@]}"
# Millisecond timescale: composition times rounded around the NTSC rates (and 25 fps exact).
for r in 24000/1001 30000/1001 60000/1001 25; do
  gen "iso_ms_${r/\//_}.mp4" -f lavfi -i "testsrc2=size=160x120:rate=$r:duration=2" "${X264[@]}" -video_track_timescale 1000
done
gen h264_ntsc24.mkv -f lavfi -i "testsrc2=size=160x120:rate=24000/1001:duration=2" "${X264[@]}"
# Variable rate with B-frames: 25 then 50 fps, and 50 then 25 fps.
gen iso_vfr.mp4     -f lavfi -i "testsrc2=size=160x120:rate=50:duration=2" -vf "select='lt(n\,50)*not(mod(n\,2))+gte(n\,50)'" -fps_mode vfr "${X264[@]}"
gen iso_vfr_rev.mp4 -f lavfi -i "testsrc2=size=160x120:rate=50:duration=2" -vf "select='gte(n\,50)*not(mod(n\,2))+lt(n\,50)'" -fps_mode vfr "${X264[@]}"
# Two halves of one track in two sample descriptions of different size and chroma format.
gen desc_a.mp4 -f lavfi -i "testsrc2=size=160x120:rate=25:duration=1" -c:v libx264 -preset veryfast -x264-params keyint=12:bframes=2:scenecut=0 -pix_fmt yuv420p
gen desc_b.mp4 -f lavfi -i "testsrc=size=176x144:rate=25:duration=1" -c:v libx264 -preset veryfast -x264-params keyint=12:bframes=2:scenecut=0 -pix_fmt yuv444p

# Kinds users bring that need care: VP8/VP9 with hidden alt-ref frames, AV1, MPEG program
# streams (progressive, interlaced), H.264 in MKV with tied millisecond timestamps.
# libvpx places alt-ref frames only with two passes.
gen_two_pass() {
  local name=$1; shift
  ( "${FF[@]}" "$@" -pass 1 -passlogfile "pass.$name" -f null - &&
    "${FF[@]}" "$@" -pass 2 -passlogfile "pass.$name" "tmp.$name" && mv "tmp.$name" "$name" &&
    rm -f "pass.$name"* ) &
  pids+=($!); names+=("$name")
}
VPX=(-deadline good -cpu-used 8 -g 12 -auto-alt-ref 1 -lag-in-frames 16 -b:v 200k)
gen_two_pass vp9.webm -f lavfi -i "$V" -c:v libvpx-vp9 "${VPX[@]}"
gen_two_pass vp8.webm -f lavfi -i "$V" -c:v libvpx "${VPX[@]}"
gen av1_aom.mkv    -f lavfi -i "$V" -c:v libaom-av1 -cpu-used 8 -g 12 -b:v 100k
gen av1_svt.mp4    -f lavfi -i "$V" -c:v libsvtav1 -preset 12 -g 12
gen mpeg1.mpg      -f lavfi -i "$V" -c:v mpeg1video -bf 2 -g 12 -b:v 400k -f mpeg
gen mpeg2.vob      -f lavfi -i "$V" -f lavfi -i "$A" -c:v mpeg2video -bf 2 -g 12 -b:v 400k -c:a ac3 -b:a 96k -shortest -f vob
gen mpeg2_interlaced.vob -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" -c:v mpeg2video -bf 2 -g 12 -b:v 800k -flags +ilme+ildct -top 1 -f vob
# Every fifth picture 0.2 ms after the one before it: both round to one millisecond.
gen h264_ties.mkv  -f lavfi -i "$V" -vf "settb=1/100000,setpts='(N-0.995*eq(mod(N\,5)\,1))/25/TB'" -fps_mode vfr -enc_time_base 1/100000 "${X264[@]}"

# Theora; MBAFF H.264 and open-GOP HEVC in TS; DNxHR in MXF.
gen theora.ogv     -f lavfi -i "$V" -c:v libtheora -g 12 -q:v 5
gen h264_mbaff.ts  -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" -c:v libx264 -preset veryfast -flags +ildct+ilme -top 1 -x264-params keyint=12:bframes=2:scenecut=0 -pix_fmt yuv420p -f mpegts
gen hevc_opengop.ts -f lavfi -i "$V" -c:v libx265 -preset ultrafast -x265-params keyint=12:min-keyint=12:bframes=3:scenecut=0:open-gop=1:log-level=error -pix_fmt yuv420p -f mpegts
gen dnxhr.mxf      -f lavfi -i "testsrc2=size=256x144:rate=25:duration=1" -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p
# Two recordings joined, each restarting its timestamps.
gen join_a.ts -f lavfi -i "testsrc2=size=160x120:rate=25:duration=1" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -c:v mpeg2video -bf 2 -g 12 -b:v 400k -c:a mp2 -shortest
gen join_b.ts -f lavfi -i "testsrc=size=160x120:rate=25:duration=1" -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=1" -c:v mpeg2video -bf 2 -g 12 -b:v 400k -c:a mp2 -shortest
# 24 fps in Matroska: millisecond timestamps 41 or 42 ms apart.
gen h264_24fps.mkv -f lavfi -i "testsrc2=size=160x120:rate=24:duration=2" "${X264[@]}"
# H.264 with B-pictures in AVI, which keeps no PTS: 25 fps and 30000/1001.
gen h264_bframes.avi -f lavfi -i "$V" "${X264[@]}"
gen h264_ntsc.avi  -f lavfi -i "testsrc2=size=160x120:rate=30000/1001:duration=2" "${X264[@]}"
# MPEG-4 Part 2 in AVI: ffmpeg's encoder, and XviD's, which packs each B-picture with the
# picture after it and leaves a placeholder packet (flagged key after an I-picture) in its place.
gen mpeg4.avi      -f lavfi -i "$V" -c:v mpeg4 -bf 2 -g 12 -q:v 4
gen xvid_packed.avi -f lavfi -i "$V" -c:v libxvid -bf 2 -g 12
# XviD's B-pictures unpacked in Matroska and MP4: ffmpeg stamps each packet with the time of
# the picture last sent to the encoder, so the PTS run in decode order.
gen xvid_bframes.mkv -f lavfi -i "$V" -c:v libxvid -bf 2 -g 12
gen xvid_bframes.mp4 -f lavfi -i "$V" -c:v libxvid -bf 2 -g 12
# H.264 with B-pictures in NUT: its first packets have no DTS, after a seek as at the start.
gen h264_bframes.nut -f lavfi -i "$V" "${X264[@]}"
# HEVC coded as separate fields, each a picture of its own.
gen hevc_fields.mkv -f lavfi -i "testsrc2=size=320x240:rate=30000/1001:duration=2" -c:v libx265 -preset ultrafast -x265-params keyint=12:bframes=2:scenecut=0:interlace=tff:log-level=error -pix_fmt yuv420p
# A picture format with an alpha plane.
gen prores_alpha.mov -f lavfi -i "testsrc2=size=160x120:rate=25:duration=1" -vf format=yuva444p10le -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le
# Aspect ratios: stored only by the container (WebM display size, Matroska display aspect,
# QuickTime 'pasp'), only by the picture (H.264 in TS), and by both, differently (below).
V04="testsrc2=size=160x120:rate=25:duration=0.4"
gen vp9_aspect.webm -f lavfi -i "$V04" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -aspect 16:9
gen ffv1_aspect.mkv -f lavfi -i "$V04" -c:v ffv1 -aspect 16:9
gen prores_aspect.mov -f lavfi -i "$V04" -c:v prores_ks -aspect 16:9
gen h264_aspect.ts -f lavfi -i "$V04" "${X264[@]}" -aspect 16:9 -f mpegts
# Opus (seek pre-roll) in Ogg and Matroska.
gen opus.opus      -f lavfi -i "$A2" -c:a libopus -b:a 64k
gen opus.mkv       -f lavfi -i "$A2" -c:a libopus -b:a 64k
# Recordings of other sample rates joined: MP2 at 44.1 then 48 kHz (the parts kept), AAC in
# ADTS at 48 then 44.1 kHz.
RA="aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):d=1.5:s="
gen ratechange_a.mp2 -f lavfi -i "${RA}44100" -c:a mp2 -b:a 192k
gen ratechange_b.mp2 -f lavfi -i "${RA}48000" -c:a mp2 -b:a 192k
gen ratechange_a.aac -f lavfi -i "${RA}48000" -c:a aac -b:a 64k -f adts
gen ratechange_b.aac -f lavfi -i "${RA}44100" -c:a aac -b:a 64k -f adts

# H.264 and HEVC for the NAL parsers: encoded into MP4 (whose avcC or hvcC ffmpeg's muxer
# writes, and whose timestamps give the display order), the raw stream taken out below.
# Odd sizes are cropped; 4:2:2 and 4:4:4, 10 bit, interlacing (MBAFF, field pictures),
# B-pyramids, open GOPs, HRD with picture timing and several slices a picture.
NV="testsrc2=size=162x118:rate=25:duration=1.2"
NVI="testsrc2=size=320x240:rate=25:duration=1.2"
X264N=(-c:v libx264 -preset veryfast)
X265N=(-c:v libx265 -preset ultrafast)
gen nal_avc_high.264.mp4 -f lavfi -i "$NV" "${X264N[@]}" -pix_fmt yuv420p -x264-params keyint=12:bframes=3:b-pyramid=normal:scenecut=0 -colorspace bt709 -color_primaries bt709 -color_trc bt709
gen nal_avc_422p10.264.mp4 -f lavfi -i "$NV" "${X264N[@]}" -pix_fmt yuv422p10le -x264-params keyint=12:bframes=2:scenecut=0
gen nal_avc_444_odd.264.mp4 -f lavfi -i "$NV" -vf crop=161:117:0:0 "${X264N[@]}" -pix_fmt yuv444p -color_range pc -colorspace bt470bg -color_primaries bt470bg -color_trc gamma28 -x264-params keyint=12:bframes=1:scenecut=0
gen nal_avc_mbaff.264.mp4 -f lavfi -i "$NVI" "${X264N[@]}" -pix_fmt yuv420p -flags +ildct+ilme -top 1 -x264-params keyint=12:bframes=2:scenecut=0
gen nal_avc_hrd.264.mp4 -f lavfi -i "testsrc2=size=160x120:rate=24000/1001:duration=1.2" "${X264N[@]}" -pix_fmt yuv420p -x264-params keyint=12:bframes=2:scenecut=0:pic-struct=1:nal-hrd=vbr:vbv-maxrate=400:vbv-bufsize=800
gen nal_avc_opengop.264.mp4 -f lavfi -i "$NV" "${X264N[@]}" -pix_fmt yuv420p -x264-params keyint=12:min-keyint=12:bframes=3:scenecut=0:open-gop=1
gen nal_avc_baseline.264.mp4 -f lavfi -i "$NV" "${X264N[@]}" -pix_fmt yuv420p -profile:v baseline -x264-params keyint=12:scenecut=0:slices=2
gen nal_hevc_main.265.mp4 -f lavfi -i "$NV" "${X265N[@]}" -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 -x265-params keyint=12:bframes=3:b-pyramid=1:scenecut=0:info=0:log-level=error -tag:v hvc1
gen nal_hevc_422p10.265.mp4 -f lavfi -i "$NV" "${X265N[@]}" -pix_fmt yuv422p10le -x265-params keyint=12:bframes=2:scenecut=0:info=0:log-level=error -tag:v hvc1
gen nal_hevc_444_odd.265.mp4 -f lavfi -i "$NV" -vf crop=161:117:0:0 "${X265N[@]}" -pix_fmt yuv444p -x265-params keyint=12:bframes=1:scenecut=0:range=full:info=0:log-level=error -tag:v hvc1
gen nal_hevc_opengop.265.mp4 -f lavfi -i "$NV" "${X265N[@]}" -pix_fmt yuv420p -x265-params keyint=12:min-keyint=12:bframes=3:scenecut=0:open-gop=1:info=0:log-level=error -tag:v hvc1
gen nal_hevc_fields.265.mp4 -f lavfi -i "$NVI" "${X265N[@]}" -pix_fmt yuv420p -x265-params keyint=12:bframes=2:scenecut=0:interlace=tff:info=0:log-level=error -tag:v hvc1
gen nal_hevc_hrd.265.mp4 -f lavfi -i "$NVI" "${X265N[@]}" -pix_fmt yuv420p -x265-params keyint=12:bframes=2:scenecut=0:hrd=1:vbv-maxrate=400:vbv-bufsize=800:slices=2:repeat-headers=1:info=0:log-level=error -tag:v hvc1
# Source of the damaged chroma location below.
gen chroma_src.mp4 -f lavfi -i "testsrc2=size=128x96:rate=24:duration=2" -c:v libx264 -g 8 -bf 2
# One-picture raw streams of another size, spliced between others to change the parameter
# sets twice in a row.
gen nal_avc_one.264 -f lavfi -i "testsrc2=size=176x144:rate=25" -frames:v 1 "${X264N[@]}" -pix_fmt yuv420p
gen nal_hevc_one.265 -f lavfi -i "testsrc2=size=176x144:rate=25" -frames:v 1 "${X265N[@]}" -pix_fmt yuv420p -x265-params info=0:log-level=error

status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "generate.sh: failed to make ${names[$i]}" >&2
    status=1
  fi
done
[ $status -eq 0 ] || exit 1

# H.264 whose size (and so its parameter sets) changes mid-stream.
"${FF[@]}" -i "concat:seg_a.ts|seg_b.ts" -c copy -f mpegts tmp.param_change.ts
mv tmp.param_change.ts param_change.ts
rm -f seg_a.ts seg_b.ts
# MPEG-2 whose sequence header changes the picture size: libavcodec never shows the last
# reference picture before it.
"${FF[@]}" -i "concat:mseg_a.ts|mseg_b.ts" -c copy -f mpegts tmp.mpeg2_size_change.ts
mv tmp.mpeg2_size_change.ts mpeg2_size_change.ts
rm -f mseg_a.ts mseg_b.ts

# Stream-copy cuts from a non-key point: the packets before the cut are kept, outside the
# edit list.
"${FF[@]}" -ss 0.7 -i h264.mp4 -map 0:v -c copy tmp.h264_cut.mp4
mv tmp.h264_cut.mp4 h264_cut.mp4
"${FF[@]}" -ss 0.7 -i h264_opengop.mkv -c copy tmp.h264_opengop_cut.mp4
mv tmp.h264_opengop_cut.mp4 h264_opengop_cut.mp4
"${FF[@]}" -ss 0.7 -i h264_interlaced.mkv -c copy tmp.h264_interlaced_cut.mp4
mv tmp.h264_interlaced_cut.mp4 h264_interlaced_cut.mp4
"${FF[@]}" -ss 0.5 -i iso_ac3.mp4 -c copy tmp.ac3_cut.mp4
mv tmp.ac3_cut.mp4 ac3_cut.mp4
# Square pixels in the H.264 stream, 16:9 in the container's 'pasp'.
"${FF[@]}" -i h264.mp4 -map 0:v -c copy -aspect 16:9 tmp.h264_container_aspect.mp4
mv tmp.h264_container_aspect.mp4 h264_container_aspect.mp4
# Matroska's millisecond timestamps copied into MP4 (timescale 16000).
"${FF[@]}" -i h264_ntsc24.mkv -c copy tmp.h264_ntsc24_remux.mp4
mv tmp.h264_ntsc24_remux.mp4 h264_ntsc24_remux.mp4
"${FF[@]}" -i h264_ir.mp4 -c copy tmp.h264_ir.ts
mv tmp.h264_ir.ts h264_ir.ts
python3 "$here/join_descriptions.py" tmp.iso_descriptions.mp4 desc_a.mp4 desc_b.mp4
mv tmp.iso_descriptions.mp4 iso_descriptions.mp4
cat join_a.ts join_b.ts > tmp.joined.ts
mv tmp.joined.ts joined.ts
rm -f join_a.ts join_b.ts
cat ratechange_a.mp2 ratechange_b.mp2 > tmp.ratechange.mp2
mv tmp.ratechange.mp2 ratechange.mp2
cat ratechange_a.aac ratechange_b.aac > tmp.ratechange.aac
mv tmp.ratechange.aac ratechange.aac
rm -f ratechange_a.aac ratechange_b.aac

# The raw streams of the NAL parsers' MP4 files.
for f in nal_*.264.mp4 nal_*.265.mp4; do
  raw=${f%.mp4}
  case $raw in *.264) fmt=h264;; *.265) fmt=hevc;; esac
  "${FF[@]}" -i "$f" -c copy -bsf:v ${fmt}_mp4toannexb -f $fmt "tmp.$raw"
  mv "tmp.$raw" "$raw"
done

# Raw streams whose parameter sets change: a one-picture stream of another size between two
# of other profiles.
cat nal_avc_high.264 nal_avc_one.264 nal_avc_422p10.264 > tmp.nal_avc_changes.264
mv tmp.nal_avc_changes.264 nal_avc_changes.264
cat nal_hevc_main.265 nal_hevc_one.265 nal_hevc_444_odd.265 > tmp.nal_hevc_changes.265
mv tmp.nal_hevc_changes.265 nal_hevc_changes.265

# One byte of the SPS zeroed: libavcodec reports chroma location 33 (valid: 0 to 6), among
# other damage.
python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[d.find(b"avcC") + 19] = 0
open(sys.argv[2], "wb").write(d)' chroma_src.mp4 tmp.chroma_damaged.mp4
mv tmp.chroma_damaged.mp4 chroma_damaged.mp4
rm -f chroma_src.mp4

# Files that are not media, empty or cut short.
printf 'This is plain text, not a media file.\n%.0s' {1..20} > not_media.txt
: > empty.mp4
head -c 20000 h264.mp4 > truncated.mp4

echo "$stamp" > .stamp
