#!/usr/bin/env python3
"""Writes the program's icon, resources/zeltavo.ico: a camera seen from the front.

The icon holds two images, 32 x 32 and 16 x 16, each with 4 bits per pixel (16 colours) in the
classic bitmap form the shell reads: a BITMAPINFOHEADER whose height counts both masks, a
16-entry palette, the colour (XOR) mask and the transparency (AND) mask, rows bottom-up and each
padded to 4 bytes. Standard library only, so it runs anywhere:

    python3 tools/make_icon.py [output path]
"""

import math
import os
import struct
import sys

# The platform's standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00),  # 0 black
    (0x80, 0x00, 0x00),  # 1 maroon
    (0x00, 0x80, 0x00),  # 2 green
    (0x80, 0x80, 0x00),  # 3 olive
    (0x00, 0x00, 0x80),  # 4 navy
    (0x80, 0x00, 0x80),  # 5 purple
    (0x00, 0x80, 0x80),  # 6 teal
    (0xC0, 0xC0, 0xC0),  # 7 silver
    (0x80, 0x80, 0x80),  # 8 grey
    (0xFF, 0x00, 0x00),  # 9 red
    (0x00, 0xFF, 0x00),  # 10 lime
    (0xFF, 0xFF, 0x00),  # 11 yellow
    (0x00, 0x00, 0xFF),  # 12 blue
    (0xFF, 0x00, 0xFF),  # 13 fuchsia
    (0x00, 0xFF, 0xFF),  # 14 aqua
    (0xFF, 0xFF, 0xFF),  # 15 white
]
BLACK, RED, NAVY, SILVER, GREY, BLUE, AQUA, WHITE = 0, 9, 4, 7, 8, 12, 14, 15

TRANSPARENT = None


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    """Whether the point lies in the rectangle with rounded corners (design units)."""
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2


def camera_body(x, y):
    """The camera's outline: a body with a viewfinder hump and a shutter button (design units,
    a 32 x 32 square, y downwards)."""
    return (
        in_rounded_rect(x, y, 1.5, 9.0, 30.5, 27.5, 2.5)
        or in_rounded_rect(x, y, 8.0, 5.0, 17.0, 10.0, 1.5)
        or in_rounded_rect(x, y, 22.0, 6.5, 27.0, 10.0, 1.0)
    )


def render(size):
    """Colour index per pixel (TRANSPARENT outside the camera), rows top-down."""
    scale = 32.0 / size

    def sample(px, py):
        return (px + 0.5) * scale, (py + 0.5) * scale

    inside = [[camera_body(*sample(px, py)) for px in range(size)] for py in range(size)]
    pixels = [[TRANSPARENT] * size for _ in range(size)]
    for py in range(size):
        for px in range(size):
            if not inside[py][px]:
                continue
            # A one-pixel black outline wherever a neighbour lies outside the camera.
            edge = any(
                not (0 <= px + dx < size and 0 <= py + dy < size and inside[py + dy][px + dx])
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))
            )
            if edge:
                pixels[py][px] = BLACK
                continue
            x, y = sample(px, py)
            colour = GREY
            if y < 10.0 and x > 21.0:
                colour = RED  # shutter button
            lens = math.hypot(x - 16.0, y - 18.5)
            if lens <= 8.0:
                colour = BLACK  # lens barrel
            if lens <= 6.5:
                colour = SILVER  # lens ring
            if lens <= 5.0:
                colour = NAVY  # glass
            if lens <= 3.0:
                colour = BLUE
            if math.hypot(x - 14.0, y - 16.5) <= 1.3:
                colour = WHITE  # reflection
            if math.hypot(x - 26.0, y - 13.0) <= 1.4:
                colour = AQUA  # viewfinder window
            pixels[py][px] = colour
    return pixels


def row_padded(data):
    return data + b"\x00" * (-len(data) % 4)


def bitmap(size):
    """The image's bytes: header, palette, colour mask, transparency mask."""
    pixels = render(size)
    colour_rows = []
    mask_rows = []
    for row in reversed(pixels):  # bitmaps store the bottom row first
        nibbles = [BLACK if p is TRANSPARENT else p for p in row]
        colour = bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, size, 2))
        colour_rows.append(row_padded(colour))
        bits = 0
        mask = bytearray()
        for i, p in enumerate(row):
            bits = (bits << 1) | (1 if p is TRANSPARENT else 0)
            if i % 8 == 7:
                mask.append(bits)
                bits = 0
        mask_rows.append(row_padded(bytes(mask)))
    colour_mask = b"".join(colour_rows)
    and_mask = b"".join(mask_rows)
    header = struct.pack(
        "<IiiHHIIiiII",
        40,  # biSize
        size,  # biWidth
        size * 2,  # biHeight: colour and transparency masks together
        1,  # biPlanes
        4,  # biBitCount
        0,  # biCompression: none
        len(colour_mask) + len(and_mask),  # biSizeImage
        0,
        0,
        16,  # biClrUsed
        0,
    )
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + colour_mask + and_mask


def icon(sizes):
    images = [bitmap(size) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, os.pardir, "resources", "zeltavo.ico")
    path = sys.argv[1] if len(sys.argv) > 1 else default
    with open(path, "wb") as out:
        out.write(icon([32, 16]))


if __name__ == "__main__":
    main()
