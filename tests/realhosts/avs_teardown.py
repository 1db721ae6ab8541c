#!/usr/bin/env python3
"""Deletes AviSynth+ script environments right after a seek, through the host's C API.

usage: avs_teardown.py LIBAVISYNTH PLUGIN SCRIPT FRAMES ROUNDS

Each round creates an environment, loads PLUGIN, evaluates SCRIPT, asks the frames of the comma
list FRAMES (a seek when they jump) and deletes the environment at once: on even rounds after
releasing the clip, on odd rounds with the clip still held (a caller that forgot it), so that
the plugin is unloaded while the clip lives. Prints "rounds=N" when every round ended; an
error of the host prints "error: MESSAGE" and exits 1.
"""
import ctypes
import sys


class Value(ctypes.Structure):
    """The C API's value: a type letter, an array size and an 8-byte union."""
    _fields_ = [("type", ctypes.c_short), ("array_size", ctypes.c_short),
                ("d", ctypes.c_int64)]


def string_value(text):
    v = Value()
    v.type = ord("s")
    v.array_size = 0
    v.d = ctypes.cast(ctypes.c_char_p(text), ctypes.c_void_p).value
    return v


def load_api(path):
    lib = ctypes.CDLL(path)
    void_p = ctypes.c_void_p
    signatures = {
        "avs_create_script_environment": (void_p, [ctypes.c_int]),
        "avs_delete_script_environment": (None, [void_p]),
        "avs_get_error": (ctypes.c_char_p, [void_p]),
        "avs_invoke": (Value, [void_p, ctypes.c_char_p, Value, void_p]),
        "avs_release_value": (None, [Value]),
        "avs_take_clip": (void_p, [Value, void_p]),
        "avs_release_clip": (None, [void_p]),
        "avs_clip_get_error": (ctypes.c_char_p, [void_p]),
        "avs_get_frame": (void_p, [void_p, ctypes.c_int]),
        "avs_release_video_frame": (None, [void_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
    return lib


def error_text(v):
    return ctypes.cast(v.d, ctypes.c_char_p).value.decode(errors="replace") if v.d else "?"


def round_trip(api, plugin, script, frames, keep_clip):
    env = api.avs_create_script_environment(8)
    if not env:
        raise RuntimeError("cannot create a script environment")
    keep = []  # the strings must outlive the calls
    for name, arg in (("LoadPlugin", plugin), ("Eval", script)):
        arg_bytes = arg.encode()
        keep.append(arg_bytes)
        v = api.avs_invoke(env, name.encode(), string_value(arg_bytes), None)
        if v.type == ord("e"):
            message = error_text(v)
            api.avs_release_value(v)
            api.avs_delete_script_environment(env)
            raise RuntimeError(message)
        if name == "Eval":
            clip = api.avs_take_clip(v, env)
        api.avs_release_value(v)
    for n in frames:
        frame = api.avs_get_frame(clip, n)
        err = api.avs_clip_get_error(clip)
        if err or not frame:
            raise RuntimeError(err.decode(errors="replace") if err else "no frame %d" % n)
        api.avs_release_video_frame(frame)
    if not keep_clip:
        api.avs_release_clip(clip)
    api.avs_delete_script_environment(env)


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    lib_path, plugin, script, frames, rounds = argv
    api = load_api(lib_path)
    frames = [int(n) for n in frames.split(",")]
    try:
        for i in range(int(rounds)):
            round_trip(api, plugin, script, frames, keep_clip=i % 2 == 1)
    except RuntimeError as e:
        sys.stdout.flush()
        sys.stderr.write("error: %s\n" % e)
        return 1
    print("rounds=%s" % rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
