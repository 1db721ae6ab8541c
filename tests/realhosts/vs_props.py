#!/usr/bin/env python3
"""Prints the frame properties of every frame of a velmo source in the real VapourSynth.

usage: vs_props.py PLUGIN FUNCTION MEDIA

One JSON object a line, frame 0 first (data properties as text). An error of the host prints
"error: MESSAGE" and exits 1.
"""
import json
import sys

import vapoursynth as vs


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    plugin, function, media = argv
    try:
        core = vs.core
        core.std.LoadPlugin(path=plugin)
        clip = getattr(core.velmo, function)(media)
        for n in range(clip.num_frames):
            props = clip.get_frame(n).props
            print(json.dumps({k: v.decode() if isinstance(v, bytes) else v
                              for k, v in props.items()}, sort_keys=True))
    except vs.Error as e:
        sys.stdout.flush()
        sys.stderr.write("error: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
