#!/usr/bin/python3
"""Decodes every PCX/DCX file of the shared corpus with Pillow, ImageMagick and netpbm and
prints, per page, the FNV-1a 64 hash of each reader's RGB pixels (row by row, red, green,
blue). With --table FILE it also writes the reference table the corpus test reads, taking the
reader named by the rules below.

Run: /usr/bin/python3 tests/reference/make_reference.py --table tests/reference/corpus.tsv
"""
import argparse
import csv
import io
import os
import subprocess
import sys

import numpy as np
from PIL import Image

CORPUS = os.environ.get("PCX_CORPUS_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")


K = 0x100000001B3  # odd multiplier of the pixel hash


def pixel_hash(data: bytes) -> str:
    """sum of byte[i] * K^(i+1) modulo 2^64, plus the length: cheap in numpy and in C++."""
    b = np.frombuffer(data, dtype=np.uint8).astype(np.uint64)
    with np.errstate(over="ignore"):
        powers = np.cumprod(np.full(len(b), K, dtype=np.uint64), dtype=np.uint64)
        h = int(np.sum(b * powers, dtype=np.uint64))
    return "%016x" % ((h + len(data)) & 0xFFFFFFFFFFFFFFFF)


def pillow_pages(path):
    try:
        with Image.open(path) as im:
            pages = []
            for i in range(getattr(im, "n_frames", 1)):
                im.seek(i)
                im.load()
                rgb = im.convert("RGB")
                pages.append((rgb.width, rgb.height, pixel_hash(rgb.tobytes())))
            return pages
    except Exception as e:  # noqa: BLE001 - any failure means "cannot decode"
        return "error: " + type(e).__name__


def parse_ppm(data):
    """The pages of a stream of binary PPM (P6, maxval 255) images."""
    pages = []
    at = 0
    while at < len(data) and data[at:at + 2] == b"P6":
        fields, i = [], at + 2
        while len(fields) < 3:
            while data[i:i + 1].isspace():
                i += 1
            if data[i:i + 1] == b"#":
                i = data.index(b"\n", i)
                continue
            j = i
            while not data[j:j + 1].isspace():
                j += 1
            fields.append(int(data[i:j]))
            i = j
        width, height, maxval = fields
        if maxval != 255:
            raise ValueError("maxval %d" % maxval)
        start = i + 1
        size = width * height * 3
        pages.append((width, height, pixel_hash(data[start:start + size])))
        at = start + size
    return pages


def magick_pages(path):
    r = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "ppm:-"], capture_output=True)
    if r.returncode != 0 or not r.stdout:
        return "error: exit %d" % r.returncode
    return parse_ppm(r.stdout)


def netpbm_pages(path):
    with open(path, "rb") as f:
        if f.read(4) == b"\xb1\x68\xde\x3a":
            return "n/a (no DCX reader)"
    r = subprocess.run(["pcxtoppm", path], capture_output=True)
    if r.returncode != 0 or not r.stdout:
        return "error: exit %d" % r.returncode
    return parse_ppm(r.stdout)


# Reference decodings shipped with the files themselves (a PNG, BMP or PPM beside them).
SHIPPED = {
    "commons-imaging/Oregon Scientific DS6639 - DSC_0307 - small.pcx":
        ["commons-imaging/Oregon Scientific DS6639 - DSC_0307 - small.png"],
    "commons-imaging/Oregon Scientific DS6639 - DSC_0307 - small.dcx":
        ["commons-imaging/Oregon Scientific DS6639 - DSC_0307 - small.png"],
    "image-rs/24bit.pcx": ["image-rs/24bit.pcx.4210721a.png"],
    "image-rs/256-palette.pcx": ["image-rs/256-palette.pcx.7308a650.png"],
    "kimageformats/16color.pcx": ["kimageformats/16color.png"],
    "kimageformats/bw.pcx": ["kimageformats/bw.png"],
    "kimageformats/ccbug_463951.pcx": ["kimageformats/ccbug_463951.png"],
    "kimageformats/dice_rgba.pcx": ["kimageformats/dice_rgba.png"],
    "kimageformats/indexed4.pcx": ["kimageformats/indexed4.png"],
    "kimageformats/indexed8.pcx": ["kimageformats/indexed8.png"],
    "kimageformats/mono.pcx": ["kimageformats/mono.png"],
    "kimageformats/rgb-gimp-2.8.10.pcx": ["kimageformats/rgb-gimp-2.8.10.png"],
    "kimageformats/rgba.pcx": ["kimageformats/rgba.png"],
    "pcx-crate/tiny.pcx": ["pcx-crate/tiny.png"],
    "sdl_image/sample.pcx": ["sdl_image/sample.bmp"],
    "pillow/hopper.dcx": ["pillow/hopper.ppm"],
    "onyx_image/multipage.dcx": ["pillow/hopper.ppm"] * 3,
}

# Which readers the loader agrees with, in order of preference, by layout (BitsPerPixel x
# NPlanes), and why. A decoding shipped with a file is the one its authors declared, so it comes
# first except for 1-bit files.
FOLLOW = {
    "1x1": (("pillow", "shipped", "netpbm"),
            "a set bit is white and Colormap is ignored; ImageMagick (and netpbm for some files) "
            "colour 1-bit files from Colormap"),
    "1x4": (("shipped", "imagemagick", "netpbm"),
            "plane k holds bit k of the index; Debian's Pillow 9.4 combines the planes wrongly "
            "(Pillow's own later test expects index 3 for p_4_planes.pcx, as we give)"),
    "8x4": (("shipped", "imagemagick"),
            "red, green, blue from planes 0-2 (the fourth plane goes into the fourth byte, not "
            "hashed); netpbm blends it in"),
    "8x1": (("shipped", "pillow", "imagemagick", "netpbm"),
            "the trailer is the 769 bytes before the end of the page; ImageMagick takes other "
            "colours when there are bytes between the image data and the trailer"),
}
DEFAULT = ("shipped", "pillow", "imagemagick", "netpbm")
ORDER = ("pillow", "imagemagick", "netpbm", "shipped")


def black(width, height):
    return bytes(3 * width * height)


# Files that no reader decodes the way the loader's rules say, with the loader's outcome: the
# result, the pixels when they are known (a function of width and height), and why.
OWN = {
    "go-pcx/2bpp-padded": ("ok", lambda w, h: bytes([48]) * (3 * w * h),
                           "every Colormap entry is 48/48/48; netpbm shows CGA colours instead"),
    "go-pcx/truncated-body": ("ok", black, "the data holds no complete line: all black"),
    "go-pcx/rle-overrun": ("ok", None, "data for 1 of 12337 lines; the rest is black"),
    "pillow/pcx_overrun2.bin": ("false", None,
                                "BytesPerLine 2 cannot hold 256 pixels; netpbm shows black"),
    "sail/TALOS-2025-2217.pcx": ("false", None, "BytesPerLine 1 cannot hold 2 pixels; "
                                 "ImageMagick and netpbm show black"),
}


def shipped_pages(name, corpus):
    pages = []
    for ref in SHIPPED.get(name, []):
        with Image.open(os.path.join(corpus, ref)) as im:
            rgb = im.convert("RGB")
            pages.append((rgb.width, rgb.height, pixel_hash(rgb.tobytes())))
    return pages or "n/a"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--table", help="write the reference table here")
    args = ap.parse_args()
    out = []
    with open(os.path.join(args.corpus, "MANIFEST.tsv"), newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if row["kind"] not in ("pcx", "dcx"):
                continue
            name = row["file"]
            path = os.path.join(args.corpus, name)
            readers = {
                "pillow": pillow_pages(path),
                "imagemagick": magick_pages(path),
                "netpbm": netpbm_pages(path),
                "shipped": shipped_pages(name, args.corpus),
            }
            layout = "%sx%s" % (row["bits_per_pixel"], row["planes"])
            print(name, layout, "encoding", row["encoding"])
            for reader, pages in readers.items():
                print("   %-12s %s" % (reader, pages))
            decoded = {r: p for r, p in readers.items() if isinstance(p, list)}
            w, h = int(row["width"]), int(row["height"])
            if name in OWN:
                result, pixels, why = OWN[name]
                digest = pixel_hash(pixels(w, h)) if pixels else "-"
                out.append([name, "0" if result == "ok" else "-", result, str(w), str(h), digest,
                            "none", "-", ",".join(decoded) or "-", why])
                continue
            prefer, why = FOLLOW.get(layout, (DEFAULT, ""))
            follow = next((r for r in prefer + DEFAULT if r in decoded), None)
            if follow is None:
                out.append([name, "-", "false", "-", "-", "-", "none", "-", "-",
                            "no reader decodes it"])
                continue
            pages = decoded[follow]
            agree = [r for r in ORDER if r != follow and decoded.get(r) == pages]
            differ = [r for r in ORDER if r != follow and r in decoded and decoded[r] != pages]
            if not differ:
                why = ""
            for i, (pw, ph, digest) in enumerate(pages):
                out.append([name, str(i), "ok", str(pw), str(ph), digest, follow,
                            ",".join(agree) or "-", ",".join(differ) or "-", why or "-"])
    if args.table:
        with open(args.table, "w", newline="") as f:
            f.write("# Made by tests/reference/make_reference.py; see there for the rules.\n")
            f.write("# file\tpage\tresult\twidth\theight\thash\treader\tagree\tdiffer\tnote\n")
            for r in out:
                f.write("\t".join(r) + "\n")


if __name__ == "__main__":
    main()
