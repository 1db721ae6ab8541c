#!/usr/bin/env python3
"""The plugin in the real VapourSynth and AviSynth+, driven through each host's own interface
(the drivers vs_run.py and avs_run, vspipe, the AviSynth+ C API) and checked against ffmpeg's
own decode and ffprobe.

usage: realhosts.py --list
       realhosts.py --plugin SO --velmohost EXE --media DIR --scratch DIR
                    [--hosts DIR] [--default-hosts DIR] TEST

The hosts are the folder unpack.sh wrote: $VELMO_REAL_HOSTS, else --hosts, else --default-hosts
when it holds an env.sh. Without any the test is skipped (exit 77); a folder named but not
usable fails it.
"""
import argparse
import fractions
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77


@dataclass(frozen=True)
class Case:
    name: str
    file: str
    iso: bool = False    # an ISO base media / QuickTime file: the VELMOR sources too
    video: bool = True
    audio: bool = False


# The media kinds every source function is run over.
CASES = [
    Case("h264_bpyramid", "h264.mp4", iso=True),
    Case("hevc_10bit", "iso_hevc10.mp4", iso=True),
    Case("mpeg2_interlaced_ps", "mpeg2_interlaced.vob"),
    Case("vp9_altref", "vp9.webm"),
    Case("vp9_mp4", "iso_vp9.mp4", iso=True),
    Case("av1", "av1_svt.mp4", iso=True),
    Case("prores_422_10bit", "iso_prores.mov", iso=True),
    Case("rgb_png", "iso_rgb.mov", iso=True),
    Case("yuv422_8bit", "iso_yuv422.mp4", iso=True),  # YUY2 in AviSynth+
    Case("fragmented_mp4", "iso_frag.mp4", iso=True),
    Case("edit_list_cut", "h264_cut.mp4", iso=True),
    Case("h264_interlaced_mkv", "h264_interlaced.mkv"),
    Case("h264_mbaff_ts", "h264_mbaff.ts"),
    Case("av1_mkv", "av1_aom.mkv"),
    Case("prores_4444_alpha", "prores_alpha.mov", iso=True),
    Case("mpeg2_ts_mp2", "mpeg2.ts", audio=True),
    Case("h264_mkv_ac3", "h264.mkv", audio=True),
    Case("wave", "pcm_s16.wav", video=False, audio=True),
    Case("flac", "flac.flac", video=False, audio=True),
    Case("mp3", "mp3.mp3", video=False, audio=True),
    Case("alac", "iso_alac.m4a", iso=True, video=False, audio=True),
    Case("aac", "aac.m4a", iso=True, video=False, audio=True),
]

# Frame properties checked against ffprobe's frame entries.
MATRIX_BY_COLOR_SPACE = {"gbr": 0, "bt709": 1, "unknown": 2, "fcc": 4, "bt470bg": 5,
                         "smpte170m": 6, "smpte240m": 7, "ycgco": 8, "bt2020nc": 9,
                         "bt2020c": 10}
# Bytes of one sample and ffmpeg's raw format, by AviSynth+ sample type.
SAMPLE_FORMATS = {"int16": (2, "s16le"), "int24": (3, "s24le"), "int32": (4, "s32le"),
                  "float": (4, "f32le")}
# The sanitizers' exit status under ./test.sh, and what their reports start with.
SANITIZER_STATUS = 86
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "AddressSanitizer:DEADLYSIGNAL",
                   "SUMMARY: AddressSanitizer", "runtime error: ")


def test_names():
    names = []
    for c in CASES:
        if c.video:
            names.append("vs." + c.name)
        names.append("avs." + c.name)
    return names + ["errors", "teardown.vs", "teardown.avs", "vspipe_concurrent", "vs_from_rgb"]


class Failure(Exception):
    pass


class Run:
    """One test: the hosts' environment, the scratch folder and the failures found."""

    def __init__(self, args, hosts, name):
        self.plugin = args.plugin
        self.velmohost = args.velmohost
        self.media = args.media
        self.env = host_environment(hosts, args.plugin)
        self.scratch = os.path.join(args.scratch, "realhosts." + name)
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.makedirs(self.scratch)
        self.failures = []
        self.seed = sum(name.encode())

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print("FAILED: " + what, flush=True)
        return ok

    def copy(self, name):
        """A copy of a generated file of its own (index files are written beside it)."""
        dest = os.path.join(self.scratch, name)
        if not os.path.exists(dest):
            shutil.copyfile(os.path.join(self.media, name), dest)
        return dest

    def host(self, argv, expect_status=0, what=None, binary=False):
        """Runs a host command; a sanitizer report, a signal or another status fails."""
        what = what or " ".join(argv[:4])
        p = subprocess.run(argv, env=self.env, capture_output=True, timeout=240)
        if not binary:
            p.stdout = p.stdout.decode(errors="replace")
        p.stderr = p.stderr.decode(errors="replace")
        if any(mark in p.stderr for mark in SANITIZER_MARKS) or p.returncode == SANITIZER_STATUS:
            raise Failure("%s: sanitizer report:\n%s" % (what, p.stderr[-6000:]))
        if p.returncode < 0:
            raise Failure("%s: killed by signal %d\n%s" % (what, -p.returncode, p.stderr[-3000:]))
        if expect_status is not None and p.returncode != expect_status:
            raise Failure("%s: exit status %d, not %d\n%s" % (what, p.returncode, expect_status,
                                                             p.stderr[-3000:]))
        return p

    def vs_run(self, function, path, frames=None, props=None, args=(), expect_status=0):
        argv = ["python3", self.env["VS_RUN"], self.plugin, "velmo." + function, path]
        if frames:
            argv.append(",".join(map(str, frames)))
        argv += list(args)
        if props is not None:
            argv += ["--props", str(props)]
        return self.host(argv, expect_status, "vs_run %s %s" % (function, os.path.basename(path)))

    def avs_run(self, script, requests=(), expect_status=0):
        argv = [self.env["AVS_RUN"], self.env["AVS_LIB"], self.plugin, script] + list(requests)
        return self.host(argv, expect_status, "avs_run " + script)


def host_environment(hosts, plugin):
    """The environment env.sh sets, with the sanitizer runtime the plugin needs loaded first."""
    out = subprocess.run(["bash", "-c", '. "$1/env.sh" && env -0', "-", hosts],
                         capture_output=True, check=True).stdout
    env = dict(item.split("=", 1) for item in out.decode().split("\0") if "=" in item)
    linked = subprocess.run(["ldd", plugin], capture_output=True, text=True).stdout
    runtime = re.search(r"libasan\.so\.\d+ => (\S+)", linked)
    if runtime:
        # The hosts are not built with the sanitizers: their runtime goes first, and the C++
        # runtime with it so that a host's own exceptions find it (avs_run links only libc).
        cxx = re.search(r"libstdc\+\+\.so\.\d+ => (\S+)", linked)
        env["LD_PRELOAD"] = " ".join([runtime.group(1)] + ([cxx.group(1)] if cxx else []))
        # The hosts' own allocations at exit are not ours: leaks are the stand-in tests' part.
        options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
    return env


def parse_output(text):
    """The drivers' `key=value` lines and their `N MD5` frame lines, in order."""
    props, frames = {}, []
    for line in text.splitlines():
        m = re.fullmatch(r"(\d+) ([0-9a-f]{32})", line)
        if m:
            frames.append((int(m.group(1)), m.group(2)))
        elif "=" in line:
            key, value = line.split("=", 1)
            props[key] = value
    return props, frames


def ffmpeg_md5s(path, pix_fmt, input_args=()):
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", *input_args, "-i", path,
           "-map", "0:v:0", "-fps_mode", "passthrough", "-pix_fmt", pix_fmt, "-f", "framemd5", "-"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
            if line and not line.startswith("#")]


def ffprobe_frames(path, input_args=()):
    cmd = ["ffprobe", "-v", "error", *input_args, "-select_streams", "v:0", "-show_entries",
           "stream=time_base:frame=pict_type,interlaced_frame,top_field_first,"
           "sample_aspect_ratio,pkt_duration,color_space", "-of", "json", path]
    data = json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)
    return fractions.Fraction(data["streams"][0]["time_base"]), data["frames"]


def ffmpeg_pcm(path, fmt, input_args=()):
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", *input_args, "-i", path,
           "-map", "0:a:0", "-f", fmt, "-"]
    return subprocess.run(cmd, capture_output=True, check=True).stdout


def expected_props(time_base, frame):
    """What the clip's frame properties say of one of ffprobe's frames."""
    interlaced = int(frame.get("interlaced_frame", 0))
    field_based = 0 if not interlaced else 2 if int(frame.get("top_field_first", 0)) else 1
    sar = frame.get("sample_aspect_ratio", "0:1").split(":")
    duration = fractions.Fraction(int(frame["pkt_duration"])) * time_base
    want = {"_PictType": frame["pict_type"], "_FieldBased": field_based, "_Duration": duration}
    if int(sar[0]) > 0:
        want["_SAR"] = fractions.Fraction(int(sar[0]), int(sar[1]))
    if "color_space" in frame:
        want["_Matrix"] = MATRIX_BY_COLOR_SPACE.get(frame["color_space"], -1)
    return want


def served_props(props):
    """The clip's properties as expected_props names them (ratios as fractions)."""
    got = dict(props)
    for ratio in ("_Duration", "_SAR"):
        num, den = props.get(ratio + "Num"), props.get(ratio + "Den")
        if num is not None and den:
            got[ratio] = fractions.Fraction(int(num), int(den))
    return got


def check_frames(run, what, got, order, reference):
    run.check([n for n, _ in got] == order, "%s: the frames served are the frames asked" % what)
    wrong = [n for n, md5 in got if n >= len(reference) or md5 != reference[n]]
    run.check(not wrong, "%s: frames %s differ from ffmpeg's (order seed %d)"
              % (what, wrong[:10], run.seed))


# ---- the tests ------------------------------------------------------------------------------

VS_SOURCES = [("TQLibavSource", False), ("LibavVELMORSource", True)]
AVS_VIDEO_SOURCES = [("TQLibavVideoSource", False), ("VELMORVideoSource", True)]
AVS_AUDIO_SOURCES = [("TQLibavAudioSource", False), ("VELMORAudioSource", True)]


def reference_args(iso_reader):
    # The ISO-media reader serves every sample of the track, edit lists aside.
    return ("-ignore_editlist", "1") if iso_reader else ()


def test_vs(run, case):
    """Every frame in a seeded random order; one frame's properties against ffprobe's."""
    for function, iso_reader in VS_SOURCES:
        if iso_reader and not case.iso:
            continue
        path = run.copy(case.file)
        what = "%s %s" % (function, case.file)
        info, _ = parse_output(run.vs_run(function, path).stdout)
        standin_agrees(run, what, function, path, False, info)
        reference = ffmpeg_md5s(path, info["pix_fmt"], reference_args(iso_reader))
        count = int(info["num_frames"])
        if not run.check(count == len(reference), "%s: %d frames, ffmpeg decodes %d"
                         % (what, count, len(reference))):
            continue
        order = list(range(count))
        random.Random(run.seed).shuffle(order)
        probed = random.Random(run.seed).randrange(count - 1)
        props, got = parse_output(run.vs_run(function, path, order, probed).stdout)
        check_frames(run, what, got, order, reference)
        # The stand-in host gives the frame the same properties.
        standin = subprocess.run([run.velmohost, "--plugin", run.plugin, "--props", str(probed),
                                  function, path], capture_output=True, text=True)
        theirs = {k: v for k, v in parse_output(standin.stdout)[0].items() if k.startswith("_")}
        ours = {k: v for k, v in props.items() if k.startswith("_")}
        run.check(standin.returncode == 0 and theirs == ours,
                  "%s frame %d: properties %s in the host, %s in the stand-in"
                  % (what, probed, ours, theirs))
        # Every frame's properties against ffprobe's frame entries.
        served = [served_props(json.loads(line)) for line in run.host(
            ["python3", os.path.join(HERE, "vs_props.py"), run.plugin, function, path],
            what="vs_props.py " + what).stdout.splitlines()]
        time_base, frames = ffprobe_frames(path, reference_args(iso_reader))
        run.check(len(served) == len(frames), "%s: properties of %d frames, ffprobe shows %d"
                  % (what, len(served), len(frames)))
        wrong = {}
        for n, (got, frame) in enumerate(zip(served, frames)):
            for key, value in expected_props(time_base, frame).items():
                if info["pix_fmt"].startswith("gbr") and key == "_Matrix":
                    value = 0
                if got.get(key) != value:
                    wrong.setdefault(key, []).append("%d: %s, not %s" % (n, got.get(key), value))
        for key, frames_wrong in wrong.items():
            run.check(False, "%s: %s differs from ffprobe's at frames %s"
                      % (what, key, "; ".join(frames_wrong[:6])))


def test_vs_from_rgb(run):
    """YUV frames of RGB sources carry the matrix and range they were made with: the host's
    resizer takes them and, reading those properties, gives the source's RGB back."""
    # The fast bilinear converter strays far from the exact chroma of 8-bit RGB: only 10-bit
    # RGB comes back within a step.
    cases = [  # function, file, its RGB format, format, "_Matrix", "_ColorRange", tolerance
        ("TQLibavSource", "ffv1_gbrp10.mkv", "RGB30", "YUV444P16", 1, 0, 1),
        ("TQLibavSource", "ffv1_rgb.mkv", "RGB24", "YUV420P8", 1, 0, None),
        ("LibavVELMORSource", "iso_rgb.mov", "RGB24", "YUV444P8", 5, 0, None),
    ]
    for function, name, rgb, fmt, matrix, full, tolerance in cases:
        path = run.copy(name)
        what = "%s %s format=%s" % (function, name, fmt)
        p = run.host(["python3", os.path.join(HERE, "vs_convert_back.py"), run.plugin, function,
                      path, rgb, fmt], expect_status=None, what="vs_convert_back.py " + what)
        if not run.check(p.returncode == 0, "%s: %s" % (what, p.stderr.strip())):
            continue
        out = json.loads(p.stdout)
        props = out["props"]
        run.check((props.get("_Matrix"), props.get("_ColorRange")) == (matrix, full),
                  "%s: _Matrix %s, _ColorRange %s, not %d, %d"
                  % (what, props.get("_Matrix"), props.get("_ColorRange"), matrix, full))
        if tolerance is not None:
            run.check(max(out["max_diff"]) <= tolerance, "%s: back in RGB, planes differ by %s"
                      % (what, out["max_diff"]))


def test_avs(run, case):
    path = run.copy(case.file)
    if case.video:
        for function, iso_reader in AVS_VIDEO_SOURCES:
            if iso_reader and not case.iso:
                continue
            what = "%s %s" % (function, case.file)
            script = '%s("%s")' % (function, path)
            info, _ = parse_output(run.avs_run(script).stdout)
            standin_agrees(run, what, function, path, True, info)
            reference = ffmpeg_md5s(path, info["pix_fmt"], reference_args(iso_reader))
            count = int(info["num_frames"])
            if not run.check(count == len(reference), "%s: %d frames, ffmpeg decodes %d"
                             % (what, count, len(reference))):
                continue
            order = list(range(count))
            random.Random(run.seed).shuffle(order)
            _, got = parse_output(run.avs_run(script, [",".join(map(str, order))]).stdout)
            check_frames(run, what, got, order, reference)
    if case.audio:
        for function, iso_reader in AVS_AUDIO_SOURCES:
            if iso_reader and not case.iso:
                continue
            check_audio(run, function, path,
                        # Every sample the decoder gives, priming included.
                        () if iso_reader else ("-flags2", "+skip_manual"))


def check_audio(run, function, path, input_args):
    """Sample ranges at seeded random starts against ffmpeg's decode in the same format."""
    what = "%s %s" % (function, os.path.basename(path))
    script = '%s("%s")' % (function, path)
    info, _ = parse_output(run.avs_run(script).stdout)
    standin_agrees(run, what, function, path, True, info)
    size, fmt = SAMPLE_FORMATS[info["sample_type"]]
    block = size * int(info["audio_channels"])
    pcm = ffmpeg_pcm(path, fmt, input_args)
    total = len(pcm) // block
    run.check(int(info["audio_samples"]) == total, "%s: %s samples, ffmpeg decodes %d"
              % (what, info["audio_samples"], total))
    rng = random.Random(run.seed)
    ranges = [(rng.randrange(total - 4000), rng.randrange(1, 4000)) for _ in range(6)]
    ranges.append((total - 500, 500))
    requests = []
    for i, (start, count) in enumerate(ranges):
        requests += ["-a", "%d:%d" % (start, count), "-w", os.path.join(run.scratch, "a%d" % i)]
    run.avs_run(script, requests)
    # A lossy decoder restarted at a new position settles within its overlap: a little apart.
    codec = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=codec_name", "-of", "csv=p=0", path],
                           capture_output=True, text=True).stdout.strip()
    lossless = codec.startswith("pcm_") or codec in ("flac", "alac", "wavpack", "tta")
    tolerance = 0 if lossless else 5e-3 if fmt == "f32le" else 1
    for i, (start, count) in enumerate(ranges):
        with open(os.path.join(run.scratch, "a%d" % i), "rb") as f:
            got = f.read()
        want = pcm[start * block:(start + count) * block]
        a, b = samples_of(want, size, fmt), samples_of(got, size, fmt)
        ok = len(a) == len(b) and max((abs(x - y) for x, y in zip(a, b)), default=0) <= tolerance
        run.check(ok, "%s: samples %d:%d differ from ffmpeg's" % (what, start, count))


def samples_of(data, size, fmt):
    if fmt == "f32le":
        return struct.unpack("<%df" % (len(data) // 4), data)
    return [int.from_bytes(data[i:i + size], "little", signed=True)
            for i in range(0, len(data) - size + 1, size)]


def damaged_picture_copy(run, name, picture):
    """A copy of a PNG-coded file whose given picture lost its signature."""
    path = run.copy(name)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    signature = b"\x89PNG\r\n\x1a\n"
    at = -1
    for _ in range(picture + 1):
        at = data.index(signature, at + 1)
    data[at:at + len(signature)] = bytes(len(signature))
    damaged = os.path.join(run.scratch, "damaged_" + name)
    with open(damaged, "wb") as f:
        f.write(data)
    return damaged


def standin_message(run, function, path, avs, frames=None):
    """The plugin's message for the same call in the stand-in host."""
    argv = [run.velmohost, "--plugin", run.plugin] + (["--avs"] if avs else [])
    argv += (["--frames", ",".join(map(str, frames))] if frames else []) + [function, path]
    p = subprocess.run(argv, capture_output=True, text=True, errors="replace")
    # The host's own lines name the call or the frame; the plugin's log lines stand alone.
    message = [re.sub(r"^velmohost: (frame \d+|%s): " % function, "", line)
               for line in p.stderr.splitlines() if line.startswith("velmohost: ")]
    return p.returncode, "\n".join(message)


def standin_agrees(run, what, function, path, avs, real):
    """The stand-in host describes the clip as the real one does (where they differ, the
    stand-in is to be mended)."""
    argv = [run.velmohost, "--plugin", run.plugin] + (["--avs"] if avs else []) + [function, path]
    p = subprocess.run(argv, capture_output=True, text=True, errors="replace")
    if not run.check(p.returncode == 0, "%s: the stand-in host fails: %s" % (what, p.stderr)):
        return
    info, _ = parse_output(p.stdout)
    info["fps"] = "%s/%s" % (info.get("fps_num"), info.get("fps_den"))
    info["audio_samples"] = info.get("num_audio_samples")
    keys = ["num_frames", "width", "height", "fps"]
    keys += ["pix_fmt"] if real.get("width") != "0" else []  # the drivers name "no format" apart
    keys += ["audio_samples", "audio_rate", "audio_channels", "sample_type"] if avs else ["format"]
    differ = ["%s: %s in the host, %s in the stand-in" % (k, real.get(k), info.get(k))
              for k in keys if real.get(k) != info.get(k)]
    run.check(not differ, "%s: %s" % (what, "; ".join(differ)))


def test_errors(run):
    """A damaged file is an error of the host carrying the plugin's message, never a crash."""
    truncated = run.copy("truncated.mp4")
    # Picture 13 of a PNG-coded file cannot be decoded (its packet is still read and indexed).
    damaged = damaged_picture_copy(run, "iso_rgb.mov", 13)
    cases = []
    for function, _ in VS_SOURCES:
        cases += [(function, False, truncated, None), (function, False, damaged, [13])]
    for function, _ in AVS_VIDEO_SOURCES:
        cases += [(function, True, truncated, None), (function, True, damaged, [13])]
    for function, _ in AVS_AUDIO_SOURCES:
        cases.append((function, True, truncated, None))
    for function, avs, path, frames in cases:
        what = "%s %s" % (function, os.path.basename(path))
        status, message = standin_message(run, function, path, avs, frames)
        if not run.check(status == 1 and message, "%s: the stand-in host gives no error" % what):
            continue
        if avs:
            p = run.avs_run('%s("%s")' % (function, path), [",".join(map(str, frames or [0]))],
                            expect_status=1)
        else:
            p = run.vs_run(function, path, frames, expect_status=1)
        # Each line of the plugin's message reaches the script's error.
        missing = [line for line in message.splitlines() if line.strip() not in p.stderr]
        run.check(p.stderr.startswith("error: ") and not missing,
                  "%s: the host's error %r lacks the plugin's %r" % (what, p.stderr, missing))


def test_teardown_vs(run):
    """vspipe frees the core right after the script's seeks and one more frame, many times."""
    path = run.copy("h264.mp4")
    iso = run.copy("iso_hevc10.mp4")
    script = os.path.join(run.scratch, "teardown.vpy")
    with open(script, "w") as f:
        f.write("import vapoursynth as vs\n"
                "core = vs.core\n"
                "core.std.LoadPlugin(%r)\n"
                "a = core.velmo.TQLibavSource(%r)\n"
                "b = core.velmo.LibavVELMORSource(%r)\n"
                "for n in (40, 10, 45, 5):\n"
                "    a.get_frame(n)\n"
                "    b.get_frame(n)\n"
                "a.set_output()\n" % (run.plugin, path, iso))
    run.vs_run("TQLibavSource", path)  # the index, before the rounds
    procs = []
    for i in range(24):
        frame = str(20 + i)
        procs.append(subprocess.Popen(["vspipe", "-s", frame, "-e", frame, script, "."],
                                      env=run.env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True, errors="replace"))
        if len(procs) == 4 or i == 23:
            for p in procs:
                err = p.communicate(timeout=120)[1]
                run.check(p.returncode == 0 and not any(m in err for m in SANITIZER_MARKS),
                          "vspipe teardown: exit status %d\n%s" % (p.returncode, err[-3000:]))
            procs = []


def test_teardown_avs(run):
    """Script environments deleted right after a seek or a few frames in order (the decoder's
    threads still at work), the clip released or still held."""
    for name, function in (("h264.mp4", "TQLibavVideoSource"),
                           ("iso_hevc10.mp4", "VELMORVideoSource")):
        path = run.copy(name)
        for frames in ("40,10,45,5", "0,1,2,3"):
            p = run.host(["python3", os.path.join(HERE, "avs_teardown.py"), run.env["AVS_LIB"],
                          run.plugin, '%s("%s")' % (function, path), frames, "20"],
                         what="avs_teardown %s %s" % (function, frames))
            run.check("rounds=20" in p.stdout, "avs_teardown %s %s: %s"
                      % (function, frames, p.stdout))


def test_vspipe_concurrent(run):
    """32 requests at once over three sources of one file: reversed, in order, every third."""
    path = run.copy("h264.mp4")
    run.vs_run("TQLibavSource", path)  # the index, before the sources share it
    reference = ffmpeg_md5s(path, "yuv420p")
    count = len(reference)
    third = list(range(0, count, 3))
    length = len(third)
    script = os.path.join(run.scratch, "concurrent.vpy")
    with open(script, "w") as f:
        f.write("import vapoursynth as vs\n"
                "core = vs.core\n"
                "core.std.LoadPlugin(%r)\n"
                "reversed_ = core.velmo.TQLibavSource(%r)[::-1]\n"
                "in_order = core.velmo.LibavVELMORSource(%r)\n"
                "every_third = core.velmo.TQLibavSource(%r, threads=1)[::3]\n"
                "core.std.Interleave([c[:%d] for c in (reversed_, in_order, every_third)],"
                " mismatch=True)"
                ".set_output()\n" % (run.plugin, path, path, path, length))
    expected = []
    for i in range(length):
        expected += [reference[count - 1 - i], reference[i], reference[third[i]]]
    frame_size = 160 * 120 * 3 // 2  # yuv420p planes, packed
    for attempt in range(3):
        raw = run.host(["vspipe", "-r", "32", script, "-"], what="vspipe -r 32",
                       binary=True).stdout
        if not run.check(len(raw) == frame_size * len(expected),
                         "vspipe -r 32: %d bytes for %d frames" % (len(raw), len(expected))):
            return
        got = [hashlib.md5(raw[i:i + frame_size]).hexdigest()
               for i in range(0, len(raw), frame_size)]
        wrong = [i for i, (a, b) in enumerate(zip(got, expected)) if a != b]
        run.check(not wrong, "vspipe -r 32 round %d: output frames %s differ from ffmpeg's"
                  % (attempt, wrong[:10]))


def run_test(run, name):
    kind, _, rest = name.partition(".")
    case = next((c for c in CASES if c.name == rest), None)
    if kind == "vs" and case:
        test_vs(run, case)
    elif kind == "avs" and case:
        test_avs(run, case)
    elif name == "errors":
        test_errors(run)
    elif name == "teardown.vs":
        test_teardown_vs(run)
    elif name == "teardown.avs":
        test_teardown_avs(run)
    elif name == "vspipe_concurrent":
        test_vspipe_concurrent(run)
    elif name == "vs_from_rgb":
        test_vs_from_rgb(run)
    else:
        raise Failure("no test named " + name)


def find_hosts(args):
    """The hosts' folder and whether it was named (then it must be usable)."""
    for folder in (os.environ.get("VELMO_REAL_HOSTS"), args.hosts):
        if folder:
            return folder, True
    if args.default_hosts and os.path.isfile(os.path.join(args.default_hosts, "env.sh")):
        return args.default_hosts, False
    return None, False


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true")
    for option in ("--plugin", "--velmohost", "--media", "--scratch", "--hosts",
                   "--default-hosts"):
        parser.add_argument(option)
    parser.add_argument("test", nargs="?")
    args = parser.parse_args(argv)
    if args.list:
        print(";".join(test_names()))
        return 0
    hosts, named = find_hosts(args)
    if not hosts:
        print("real hosts not set up (VELMO_REAL_HOSTS names none): test skipped")
        return SKIPPED
    if not os.path.isfile(os.path.join(hosts, "env.sh")):
        print("%s holds no env.sh: unpack the hosts there with unpack.sh" % hosts)
        return 1
    run = Run(args, hosts, args.test)
    try:
        run_test(run, args.test)
    except (Failure, subprocess.SubprocessError, KeyError, ValueError) as e:
        run.check(False, "%s: %s" % (type(e).__name__, e))
    if run.failures:
        print("%d failure(s) in %s" % (len(run.failures), args.test))
        return 1
    print("%s passed" % args.test)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
