#!/usr/bin/env python3
"""Draws the product's icon (Apps & Features shows it) and writes it as an .ico file.

The picture is a seat seen from the side, white on the product's blue, at 16, 32 and 48
pixels, drawn from one outline so that every size is the same shape. Kept as a script
rather than a binary so the icon can be reviewed and changed like any other source.

Usage: make_icon.py OUT.ico
"""
import struct
import sys

BLUE = (0x2B, 0x5C, 0x9E, 0xFF)  # red, green, blue, alpha
WHITE = (0xFF, 0xFF, 0xFF, 0xFF)
CLEAR = (0, 0, 0, 0)

# The seat on a 16 x 16 grid: rectangles (left, top, right, bottom), right and bottom
# exclusive. Back, seat and the two legs.
SEAT = [(4, 2, 6, 10), (4, 8, 12, 10), (4, 10, 6, 14), (10, 10, 12, 14)]


def pixel(x, y, size):
    """The colour of one pixel of the icon at `size`."""
    gx, gy = x * 16 // size, y * 16 // size
    corner = size // 8
    # Rounded corners: the four corner squares are cut on their outer diagonal.
    for cx, cy in ((0, 0), (size - 1, 0), (0, size - 1), (size - 1, size - 1)):
        if abs(x - cx) + abs(y - cy) < corner:
            return CLEAR
    if any(l <= gx < r and t <= gy < b for l, t, r, b in SEAT):
        return WHITE
    return BLUE


def image(size):
    """One icon image: a 32-bit bitmap header, the pixels bottom-up, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            pixels += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4  # the alpha decides; the mask is all clear
    return header + bytes(pixels) + bytes(mask_row * size)


def main():
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
