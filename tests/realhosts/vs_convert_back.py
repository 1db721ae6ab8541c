#!/usr/bin/env python3
"""Turns a velmo source's frames asked in another format back into the source's own format with
the real VapourSynth's resizer, which reads the frames' colour properties.

usage: vs_convert_back.py PLUGIN FUNCTION MEDIA RGB_FORMAT FORMAT

Prints one JSON object: "props", frame 0's properties in FORMAT (data properties as text), and
"max_diff", the largest difference of each plane between the clip in RGB_FORMAT and the
clip in FORMAT turned back, over every frame. An error of the host prints "error: MESSAGE" and
exits 1.
"""
import json
import sys

import vapoursynth as vs


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    plugin, function, media, rgb_fmt, fmt = argv
    try:
        core = vs.core
        core.std.LoadPlugin(path=plugin)
        source = getattr(core.velmo, function)
        native = source(media, format=rgb_fmt)
        converted = source(media, format=fmt)
        props = converted.get_frame(0).props
        back = core.resize.Point(converted, format=native.format.id)
        diff = core.std.Expr([native, back], "x y - abs")
        planes = [core.std.PlaneStats(diff, plane=p) for p in range(native.format.num_planes)]
        max_diff = [max(p.get_frame(n).props["PlaneStatsMax"] for n in range(p.num_frames))
                    for p in planes]
        print(json.dumps({"props": {k: v.decode() if isinstance(v, bytes) else v
                                    for k, v in props.items()},
                          "max_diff": max_diff}, sort_keys=True))
    except vs.Error as e:
        sys.stdout.flush()
        sys.stderr.write("error: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
