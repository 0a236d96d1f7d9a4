#!/usr/bin/env python3
"""Draws the program's icon (a database cylinder held by a binder ring) and
writes it as binder.ico with a 32x32 and a 16x16 image, 32 bits per pixel
with an AND mask. Run it again after changing the drawing; the .ico is kept
in the repository so that the build needs no Python."""
import struct
import sys


def shade(u, v):
    """Colour (r, g, b, a) of the point (u, v) of the unit square."""
    # Binder ring: an annulus at the lower right, drawn over the cylinder.
    dx, dy = u - 0.70, v - 0.68
    r2 = dx * dx + dy * dy
    if 0.17 ** 2 <= r2 <= 0.27 ** 2:
        light = 1.0 - (dy + 0.27) / 0.54 * 0.45
        return (int(235 * light), int(170 * light), int(30 * light), 255)
    # Cylinder: body between two ellipses.
    cx, rx, ry = 0.42, 0.32, 0.10
    top, bottom = 0.22, 0.78
    ex = (u - cx) / rx
    if abs(ex) <= 1.0:
        edge = ry * (1.0 - ex * ex) ** 0.5
        if top - edge <= v <= top + edge:  # lid
            return (150, 200, 240, 255)
        if top <= v <= bottom + edge:
            light = 1.0 - 0.55 * abs(ex + 0.35) / 1.35
            band = any(abs(v - (b + edge)) < 0.025 for b in (0.40, 0.59))
            base = (20, 70, 140) if band else (40, 110, 190)
            return tuple(int(c * light + 40 * (1 - light)) for c in base) + (255,)
    return (0, 0, 0, 0)


def image(size, samples=4):
    pixels = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = shade((x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            n = samples * samples
            a = acc[3] / n
            rgb = [int(acc[i] / acc[3]) if acc[3] else 0 for i in range(3)]
            row.append((rgb[0], rgb[1], rgb[2], int(a)))
        pixels.append(row)
    return pixels


def dib(size):
    pixels = image(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b''.join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4
    mask = b''
    for row in reversed(pixels):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + xor + mask


def main(path):
    images = [dib(32), dib(16)]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip((32, 16), images):
        out += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'binder.ico')
