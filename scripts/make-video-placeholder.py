#!/usr/bin/env python3
"""Draws the picture the status list shows for a video: a strip of film with a play sign.

Writes resources/video-placeholder.png (96 x 72 pixels, RGBA) with nothing but the standard
library, so that the picture can be made again exactly:
    python3 scripts/make-video-placeholder.py [OUTPUT]
"""
import struct
import sys
import zlib

WIDTH, HEIGHT = 96, 72
SAMPLES = 4  # per side, for smooth edges

FILM = (45, 62, 80)
HOLE = (214, 222, 230)
FRAME = (84, 110, 136)
PLAY = (255, 255, 255)


def inside_rounded(x, y, left, top, right, bottom, radius):
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """The colour at a point, or None where the picture is transparent."""
    if not inside_rounded(x, y, 0, 0, WIDTH, HEIGHT, 6):
        return None
    # Sprocket holes along the top and bottom edges.
    for row_top in (4, HEIGHT - 10):
        if row_top <= y < row_top + 6 and (x - 5) % 12 < 6 and 5 <= x < WIDTH - 5:
            return HOLE
    # The picture frame between the holes, with the play sign in its middle.
    if 14 <= y < HEIGHT - 14 and 6 <= x < WIDTH - 6:
        cx, cy, size = WIDTH / 2 + 3, HEIGHT / 2, 15
        if cx - size * 0.75 <= x and abs(y - cy) <= (cx + size * 0.75 - x) * 0.66:
            return PLAY
        return FRAME
    return FILM


def pixel(px, py):
    totals = [0, 0, 0, 0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            colour = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if colour is not None:
                for channel in range(3):
                    totals[channel] += colour[channel]
                totals[3] += 1
    covered = totals[3]
    if covered == 0:
        return bytes(4)
    return bytes([round(totals[0] / covered), round(totals[1] / covered),
                  round(totals[2] / covered), round(255 * covered / SAMPLES ** 2)])


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "resources/video-placeholder.png"
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(WIDTH)) for y in range(HEIGHT))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9))
           + chunk(b"IEND", b""))
    with open(output, "wb") as file:
        file.write(png)


if __name__ == "__main__":
    main()
