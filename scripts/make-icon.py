#!/usr/bin/env python3
"""Draws the program's icon, src/win32/marvolan.ico: a map sheet with a grid
and a pin, at 16, 32 and 48 pixels, 32-bit with alpha. The icon is committed;
run this again only to change it (the output is the same on every run)."""
import struct
import sys


def pixel(x, y, n):
    """The colour (r, g, b, a) at x, y of an n-pixel icon, y from the top."""
    u, v = (x + 0.5) / n, (y + 0.5) / n
    # The pin: a red head with a white dot, on a short stem, over the sheet.
    hx, hy, r = 0.66, 0.36, 0.17
    d2 = (u - hx) ** 2 + (v - hy) ** 2
    if d2 <= (r * 0.38) ** 2:
        return (255, 255, 255, 255)
    if d2 <= r * r:
        return (200, 30, 40, 255)
    if abs(u - hx) <= max(0.035, 1.0 / n) and hy < v <= 0.78:
        return (60, 60, 60, 255)
    # The sheet: blue-green with a light grid and a dark border.
    lo, hi = 0.08, 0.92
    if not (lo <= u <= hi and lo <= v <= hi):
        return (0, 0, 0, 0)
    edge = 1.2 / n
    if u - lo < edge or hi - u < edge or v - lo < edge or hi - v < edge:
        return (20, 60, 90, 255)
    step = (hi - lo) / 4
    if min((u - lo) % step, (v - lo) % step) < 0.9 / n:
        return (200, 225, 235, 255)
    return (60, 140, 170, 255)


def image(n):
    rows = []
    for y in reversed(range(n)):  # bottom-up, as BMP rows are
        rows.append(b"".join(struct.pack("<BBBB", b, g, r, a) for r, g, b, a in (pixel(x, y, n) for x in range(n))))
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    mask = b"\0" * (((n + 31) // 32) * 4 * n)  # alpha decides; the AND mask is all clear
    return header + b"".join(rows) + mask


def main(path):
    sizes = [16, 32, 48]
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/win32/marvolan.ico")
