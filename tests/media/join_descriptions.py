#!/usr/bin/env python3
"""Joins the video tracks of MP4 files into one MP4 whose single track has one sample
description per input (the samples of input k use description k), as a camera or an editor
that changes settings mid-recording writes it. Usage: join_descriptions.py OUT IN1 IN2 ..."""
import struct
import sys


def boxes(data, start=0, end=None):
    end = len(data) if end is None else end
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        head = 8
        if size == 1:
            size = struct.unpack('>Q', data[pos + 8:pos + 16])[0]
            head = 16
        elif size == 0:
            size = end - pos
        yield kind.decode('latin-1'), pos, pos + head, pos + size
        pos += size


def child(data, parent, path):
    _, _, body, end = parent
    for name in path.split('/'):
        for b in boxes(data, body, end):
            if b[0] == name:
                parent = b
                _, _, body, end = b
                break
        else:
            return None
    return parent


def full_body(data, box):
    return data[box[2] + 4:box[3]]


def track_of(data):
    moov = next(b for b in boxes(data) if b[0] == 'moov')
    for b in boxes(data, moov[2], moov[3]):
        if b[0] == 'trak' and child(data, b, 'mdia/hdlr') and \
                data[child(data, b, 'mdia/hdlr')[2] + 8:][:4] == b'vide':
            return b
    raise SystemExit('no video track')


def read_track(path):
    data = open(path, 'rb').read()
    trak = track_of(data)
    stbl = child(data, trak, 'mdia/minf/stbl')
    mdhd = full_body(data, child(data, trak, 'mdia/mdhd'))
    version = data[child(data, trak, 'mdia/mdhd')[2]]
    timescale = struct.unpack('>I', mdhd[8:12] if version == 0 else mdhd[16:20])[0]
    tkhd = child(data, trak, 'tkhd')
    width, height = struct.unpack('>II', data[tkhd[3] - 8:tkhd[3]])

    def table(name, fmt):
        b = child(data, stbl, name)
        if not b:
            return None
        body = full_body(data, b)
        count = struct.unpack('>I', body[:4])[0]
        size = struct.calcsize(fmt)
        return [struct.unpack(fmt, body[4 + i * size:4 + (i + 1) * size]) for i in range(count)]

    stsd = child(data, stbl, 'stsd')
    entry = data[stsd[2] + 8:stsd[3]]
    stsz_body = full_body(data, child(data, stbl, 'stsz'))
    fixed, count = struct.unpack('>II', stsz_body[:8])
    sizes = [fixed] * count if fixed else list(struct.unpack('>%dI' % count, stsz_body[8:8 + 4 * count]))
    offsets = [o[0] for o in (table('stco', '>I') or table('co64', '>Q'))]
    stsc = table('stsc', '>III')
    samples = []
    for c, offset in enumerate(offsets, 1):
        per_chunk = [e[1] for e in stsc if e[0] <= c][-1]
        for _ in range(per_chunk):
            size = sizes[len(samples)]
            samples.append(data[offset:offset + size])
            offset += size
    ctts = table('ctts', '>II')
    return {'timescale': timescale, 'width': width, 'height': height, 'entry': entry,
            'stts': table('stts', '>II'), 'ctts': ctts, 'stss': table('stss', '>I'),
            'samples': samples}


def box(kind, *parts):
    payload = b''.join(parts)
    return struct.pack('>I4s', 8 + len(payload), kind.encode('latin-1')) + payload


def full(kind, version, flags, *parts):
    return box(kind, struct.pack('>I', version << 24 | flags), *parts)


def main():
    out, inputs = sys.argv[1], [read_track(p) for p in sys.argv[2:]]
    timescale = inputs[0]['timescale']
    assert all(t['timescale'] == timescale for t in inputs), 'inputs need one timescale'
    samples = [s for t in inputs for s in t['samples']]
    stts = [e for t in inputs for e in t['stts']]
    ctts = [e for t in inputs for e in (t['ctts'] or [(len(t['samples']), 0)])]
    stss, first = [], 1
    for t in inputs:
        stss += [(first + n - 1,) for (n,) in (t['stss'] or [(1,)])]
        first += len(t['samples'])
    duration = sum(n * d for n, d in stts)
    width = max(t['width'] for t in inputs)
    height = max(t['height'] for t in inputs)

    ftyp = box('ftyp', b'isom', struct.pack('>I', 512), b'isomiso2avc1mp41')
    mdat_start = len(ftyp) + 8
    chunk_offsets, pos = [], mdat_start
    for t in inputs:
        chunk_offsets.append(pos)
        pos += sum(len(s) for s in t['samples'])
    mdat = box('mdat', *samples)

    def entries(kind, rows, fmt, version=0):
        return full(kind, version, 0, struct.pack('>I', len(rows)),
                    *[struct.pack(fmt, *r) for r in rows])

    matrix = struct.pack('>9I', 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    stbl = box('stbl',
               full('stsd', 0, 0, struct.pack('>I', len(inputs)), *[t['entry'] for t in inputs]),
               entries('stts', stts, '>II'), entries('ctts', ctts, '>II'),
               entries('stss', stss, '>I'),
               entries('stsc', [(k + 1, len(t['samples']), k + 1) for k, t in enumerate(inputs)], '>III'),
               full('stsz', 0, 0, struct.pack('>II', 0, len(samples)),
                    *[struct.pack('>I', len(s)) for s in samples]),
               entries('stco', [(o,) for o in chunk_offsets], '>I'))
    minf = box('minf', full('vmhd', 0, 1, bytes(8)),
               box('dinf', full('dref', 0, 0, struct.pack('>I', 1), full('url ', 0, 1))), stbl)
    mdia = box('mdia',
               full('mdhd', 0, 0, struct.pack('>IIIIHH', 0, 0, timescale, duration, 0x55C4, 0)),
               full('hdlr', 0, 0, bytes(4), b'vide', bytes(12), b'VideoHandler\0'), minf)
    movie_duration = duration * 1000 // timescale
    tkhd = full('tkhd', 0, 3, struct.pack('>IIIII', 0, 0, 1, 0, movie_duration), bytes(8),
                struct.pack('>hhhH', 0, 0, 0, 0), matrix, struct.pack('>II', width, height))
    mvhd = full('mvhd', 0, 0, struct.pack('>IIII', 0, 0, 1000, movie_duration),
                struct.pack('>IH', 0x10000, 0x100), bytes(10), matrix, bytes(24), struct.pack('>I', 2))
    with open(out, 'wb') as f:
        f.write(ftyp + mdat + box('moov', mvhd, box('trak', tkhd, mdia)))


main()
