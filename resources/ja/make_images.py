#!/usr/bin/env python3
"""Draws the pictures of the resource module: 32-bit bitmaps with a per-pixel alpha channel (straight, not
premultiplied, as the program premultiplies them itself), the 24-bit wizard watermark and the product icon.
Run from this folder; it rewrites images/. Standard library only."""

import math
import struct

BLUE = (0, 99, 167)
GREEN = (46, 160, 67)
RED = (200, 40, 40)
AMBER = (230, 160, 0)
GREY = (150, 150, 150)


def coverage(inside, x, y, samples=4):
    """The share of pixel (x, y) that the shape covers, from samples x samples points."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


class Picture:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[(0, 0, 0, 0)] * width for _ in range(height)]  # top row first, (r, g, b, a)

    def paint(self, inside, colour, alpha=255):
        for y in range(self.height):
            for x in range(self.width):
                c = coverage(inside, x, y)
                if c == 0:
                    continue
                a = c * alpha / 255
                r0, g0, b0, a0 = self.pixels[y][x]
                out = a + a0 / 255 * (1 - a)
                mix = lambda new, old: round((new * a + old * a0 / 255 * (1 - a)) / out) if out else 0
                self.pixels[y][x] = (mix(colour[0], r0), mix(colour[1], g0), mix(colour[2], b0), round(out * 255))

    def circle(self, cx, cy, radius, colour, alpha=255):
        self.paint(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2, colour, alpha)

    def rect(self, left, top, right, bottom, colour, alpha=255, radius=0):
        def inside(x, y):
            if not (left <= x <= right and top <= y <= bottom):
                return False
            cx = min(max(x, left + radius), right - radius)
            cy = min(max(y, top + radius), bottom - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
        self.paint(inside, colour, alpha)

    def triangle(self, points, colour, alpha=255):
        (ax, ay), (bx, by), (cx, cy) = points
        def side(px, py, qx, qy, x, y):
            return (qx - px) * (y - py) - (qy - py) * (x - px)
        def inside(x, y):
            d1, d2, d3 = side(ax, ay, bx, by, x, y), side(bx, by, cx, cy, x, y), side(cx, cy, ax, ay, x, y)
            return (d1 >= 0 and d2 >= 0 and d3 >= 0) or (d1 <= 0 and d2 <= 0 and d3 <= 0)
        self.paint(inside, colour, alpha)

    def rows(self, bits):
        """Bottom-up rows of BGR(A) bytes, each padded to four bytes."""
        out = []
        for row in reversed(self.pixels):
            data = bytearray()
            for r, g, b, a in row:
                data += bytes((b, g, r, a)) if bits == 32 else bytes((b, g, r))
            data += bytes(-len(data) % 4)
            out.append(bytes(data))
        return out

    def bmp(self, bits=32):
        body = b"".join(self.rows(bits))
        info = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, bits, 0, len(body), 2835, 2835, 0, 0)
        header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(body), 0, 0, 14 + len(info))
        return header + info + body


def brand(width, height):
    p = Picture(width, height)
    side = min(width, height)
    p.rect(side * 0.08, side * 0.08, side * 0.92, side * 0.92, BLUE, 255, side * 0.18)
    p.circle(side / 2, side / 2, side * 0.26, (255, 255, 255), 230)
    p.circle(side / 2, side / 2, side * 0.14, BLUE, 255)
    return p


def header_banner():
    p = Picture(163, 40)
    p.rect(1, 4, 34, 36, BLUE, 255, 7)
    p.circle(17.5, 20, 8, (255, 255, 255), 230)
    for i in range(5):
        p.rect(42 + i * 24, 16, 60 + i * 24, 24, BLUE, 60 + 40 * i, 4)
    return p


def watermark():
    p = Picture(164, 314)
    for y in range(314):
        shade = 255 - y * 60 // 314
        p.pixels[y] = [(shade * BLUE[0] // 255 + (255 - shade), shade * BLUE[1] // 255 + (255 - shade),
                        shade * BLUE[2] // 255 + (255 - shade), 255)] * 164
    p.circle(82, 120, 40, (255, 255, 255), 200)
    return p


def dot(colour, size=16):
    p = Picture(size, size)
    p.circle(size / 2, size / 2, size / 2 - 1, colour)
    return p


def warning():
    p = Picture(15, 15)
    p.triangle([(7.5, 0.5), (14.5, 14.5), (0.5, 14.5)], AMBER)
    p.rect(6.5, 5, 8.5, 10, (0, 0, 0))
    p.rect(6.5, 11.5, 8.5, 13, (0, 0, 0))
    return p


def information():
    p = dot(BLUE)
    p.rect(7, 7, 9, 13, (255, 255, 255))
    p.circle(8, 4.5, 1.3, (255, 255, 255))
    return p


def progress(percent):
    p = Picture(60, 16)
    p.rect(0.5, 3.5, 59.5, 12.5, GREY, 160, 3)
    if percent:
        p.rect(0.5, 3.5, 0.5 + 59 * percent / 100, 12.5, GREEN, 255, 3)
    return p


def handoff():
    p = Picture(314, 186)
    p.rect(2, 2, 312, 184, (240, 244, 250), 255, 10)
    p.rect(40, 20, 274, 110, BLUE, 90, 8)
    p.triangle([(157, 40), (187, 75), (127, 75)], BLUE)
    p.rect(145, 70, 169, 95, BLUE)
    # The caption's button: the caption is drawn over (110, 121)-(263, 139).
    p.rect(104, 117, 269, 143, (255, 255, 255), 255, 6)
    p.rect(104, 117, 269, 119, BLUE, 200)
    return p


def icon(sizes):
    images = [brand(s, s) for s in sizes]
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for s, picture in zip(sizes, images):
        rows = picture.rows(32)
        mask = bytes(((s + 31) // 32) * 4 * s)
        info = struct.pack("<IiiHHIIiiII", 40, s, 2 * s, 1, 32, 0, len(b"".join(rows)) + len(mask), 0, 0, 0, 0)
        blob = info + b"".join(rows) + mask
        entries.append(struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def main():
    pictures = {
        132: header_banner(),
        141: brand(128, 128),
        149: brand(48, 16),
        150: header_banner_wide(),
        154: warning(),
        160: information(),
        165: handoff(),
        166: dot(RED),
        167: dot(GREEN),
        168: dot(BLUE),
    }
    # 180 is 0 %, then 170 to 179 are 10 % to 100 %.
    pictures[180] = progress(0)
    for step in range(10):
        pictures[170 + step] = progress(10 * (step + 1))
    for number, picture in pictures.items():
        with open(f"images/{number}.bmp", "wb") as f:
            f.write(picture.bmp())
    with open("images/143.bmp", "wb") as f:
        f.write(watermark().bmp(24))
    with open("images/140.ico", "wb") as f:
        f.write(icon([48, 32, 16]))


def header_banner_wide():
    p = Picture(144, 38)
    p.rect(1, 3, 32, 35, BLUE, 255, 7)
    p.rect(40, 15, 140, 23, BLUE, 120, 4)
    return p


if __name__ == "__main__":
    main()
