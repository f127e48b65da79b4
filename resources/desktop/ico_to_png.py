#!/usr/bin/env python3
"""Writes each 32-bit picture of a Windows icon file as a PNG: ico_to_png.py ICON OUTPUT_FOLDER, giving
OUTPUT_FOLDER/<size>.png (48.png, 32.png, 16.png for the program's icon). Standard library only."""

import os
import struct
import sys
import zlib


def png(width, height, rows):
    """An RGBA PNG of the rows (top first, bytes r, g, b, a)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def pictures(data):
    """(size, rows) of every 32-bit BMP entry of the icon."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        raise ValueError("not an icon file")
    for i in range(count):
        _, _, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        header_size, width, double_height, _, depth = struct.unpack_from("<IiiHH", data, offset)
        if depth != 32 or bits not in (0, 32):
            continue
        height = double_height // 2
        pixels = offset + header_size
        rows = []
        for y in range(height - 1, -1, -1):  # bottom-up
            row = bytearray()
            start = pixels + y * width * 4
            for x in range(width):
                b, g, r, a = data[start + 4 * x:start + 4 * x + 4]
                row += bytes((r, g, b, a))
            rows.append(bytes(row))
        yield width, height, rows


def main():
    icon, folder = sys.argv[1:3]
    os.makedirs(folder, exist_ok=True)
    with open(icon, "rb") as f:
        data = f.read()
    for width, height, rows in pictures(data):
        with open(os.path.join(folder, "%d.png" % width), "wb") as out:
            out.write(png(width, height, rows))


if __name__ == "__main__":
    main()
