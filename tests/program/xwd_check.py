#!/usr/bin/env python3
"""Checks an XWD picture of a window (xwd_check.py FILE MIN_WIDTH MIN_HEIGHT): a 24 or 32-bit ZPixmap at
least that size, a light pixel near its top right corner inside the window (the wizard's sign-in page has its
watermark picture at the left), and more than four colours."""

import struct
import sys


def pixels(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, pixmap_format, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise SystemExit("not a 24 or 32-bit ZPixmap: format %d, %d bits" % (pixmap_format, bits_per_pixel))
    step = bits_per_pixel // 8
    start = header_size + ncolors * 12
    order = "<" if byte_order == 0 else ">"

    def at(x, y):
        at = start + y * bytes_per_line + x * step
        raw = data[at:at + step] + (b"\0" if step == 3 and order == "<" else b"")
        raw = raw if step == 4 or order == "<" else b"\0" + raw
        value = struct.unpack(order + "I", raw)[0]
        return (value >> 16) & 255, (value >> 8) & 255, value & 255

    return width, height, at


def main():
    path, min_width, min_height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    width, height, at = pixels(path)
    if width < min_width or height < min_height:
        raise SystemExit("%dx%d, smaller than %dx%d" % (width, height, min_width, min_height))
    corner = at(max(width - 9, 0), min(8, height - 1))
    if min(corner) < 160:
        raise SystemExit("the top right is not a light background: %r" % (corner,))
    colours = {at(x, y) for x in range(0, width, 3) for y in range(0, height, 3)}
    if len(colours) <= 4:
        raise SystemExit("only %d colours: nothing drawn" % len(colours))
    print("%dx%d, %d colours" % (width, height, len(colours)))


if __name__ == "__main__":
    main()
