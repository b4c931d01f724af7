#!/usr/bin/python3
"""Reads a PCX or DCX file with Pillow and compares every page with the expected pixels.

Usage: pillow_read.py FILE EXPECTED... where each EXPECTED holds a page's red, green and blue
bytes, row by row. Exit status 0 when every page matches, 1 when one differs, 77 without
Pillow."""
import sys

try:
    from PIL import Image
except ImportError:
    print("skipped: Pillow is not installed (Debian: python3-pil)")
    sys.exit(77)


def main(path, expected):
    with Image.open(path) as im:
        for page, name in enumerate(expected):
            im.seek(page)
            with open(name, "rb") as f:
                want = f.read()
            got = im.convert("RGB").tobytes()
            if got != want:
                differ = sum(1 for i in range(0, min(len(got), len(want)), 3)
                             if got[i:i + 3] != want[i:i + 3])
                print("%s page %d: %d of %d pixels differ (size %s)"
                      % (path, page + 1, differ, len(want) // 3, im.size))
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
