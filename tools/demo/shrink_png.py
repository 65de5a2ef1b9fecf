#!/usr/bin/env python3
"""Makes small copies of the demo's screenshots for the README: each PNG becomes an 8-bit
palette PNG of at most 256 colours (the most frequent ones; every other colour takes its nearest
palette colour), compressed at zlib's best level. The screens are flat colours with anti-aliased
text, so the copies look the same at a fraction of the size.

    shrink_png.py --out DIR FILE.png...

Reads 8-bit RGB or RGBA PNGs without interlacing (what WebKitWebDriver's screenshots are);
standard library only.
"""

import argparse
import collections
import os
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png(path):
    """Returns (width, height, rows of RGB pixels as bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != SIGNATURE:
        raise ValueError(f"{path}: not a PNG file")
    pos, idat, header = 8, [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError(f"{path}: no IHDR")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"{path}: only 8-bit RGB/RGBA PNGs without interlacing are read")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    prev = bytearray(stride)
    rows = []
    i = 0
    for _ in range(height):
        kind = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        unfilter(kind, line, prev, bpp)
        rows.append(line)
        prev = line
    if bpp == 4:  # drop the alpha channel (screenshots are opaque)
        rows = [bytes(b for j, b in enumerate(r) if j % 4 != 3) for r in rows]
    return width, height, [bytes(r) for r in rows]


def unfilter(kind, line, prev, bpp):
    if kind == 0:
        return
    for x in range(len(line)):
        a = line[x - bpp] if x >= bpp else 0
        b = prev[x]
        if kind == 1:
            line[x] = (line[x] + a) & 255
        elif kind == 2:
            line[x] = (line[x] + b) & 255
        elif kind == 3:
            line[x] = (line[x] + ((a + b) >> 1)) & 255
        elif kind == 4:
            c = prev[x - bpp] if x >= bpp else 0
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        else:
            raise ValueError(f"unknown PNG filter {kind}")


def chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body +
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def shrink(src, dst):
    width, height, rows = read_png(src)
    counts = collections.Counter(r[x:x + 3] for r in rows for x in range(0, len(r), 3))
    palette = [c for c, _ in counts.most_common(256)]
    index = {c: i for i, c in enumerate(palette)}

    def nearest(colour):
        r, g, b = colour
        return min(range(len(palette)), key=lambda i: (palette[i][0] - r) ** 2 +
                   (palette[i][1] - g) ** 2 + (palette[i][2] - b) ** 2)

    for colour in counts:
        if colour not in index:
            index[colour] = nearest(colour)
    raw = b"".join(b"\0" + bytes(index[r[x:x + 3]] for x in range(0, len(r), 3)) for r in rows)
    png = (SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)) +
           chunk(b"PLTE", b"".join(palette)) + chunk(b"IDAT", zlib.compress(raw, 9)) +
           chunk(b"IEND", b""))
    with open(dst, "wb") as f:
        f.write(png)
    return os.path.getsize(src), len(png)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("files", nargs="+")
    opts = parser.parse_args()
    os.makedirs(opts.out, exist_ok=True)
    for src in opts.files:
        dst = os.path.join(opts.out, os.path.basename(src))
        before, after = shrink(src, dst)
        print(f"{dst}: {before} -> {after} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
