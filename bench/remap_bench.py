#!/usr/bin/python3
"""Mapping pictures onto a given palette (--palette), against ImageMagick's -remap, in one run.

Pictures: the photos of Debian's python3-skimage and their 4096 x 4096 mosaic (as
quantize_bench.py makes them). Palettes: the VGA's default 256 colours (16 EGA colours, 16
greys, 216 hues at three intensities and three saturations, 8 black), as game art uses it, and
its first 16 colours. Each mapping dithered (ImageMagick: -dither FloydSteinberg) and plain
(-dither None). Quality: PSNR of the mapped picture against the original. Time: each tool as a
whole process reading a PPM and writing the mapped PPM (ours: the quantizer's harness,
build/bin/quantize_bench, with the palette set as a host sets it), median of the runs,
interleaved.

  taskset -c 4 /usr/bin/python3 bench/remap_bench.py [--harness build/bin/quantize_bench]
      [--runs 3]
"""

import argparse
import colorsys
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quantize_bench import CONVERT, load_photos, mosaic  # noqa: E402


def vga_palette():
    """The VGA's default palette, as mode 13h starts with it."""
    ega = [(0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170),
           (170, 85, 0), (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85),
           (85, 255, 255), (255, 85, 85), (255, 85, 255), (255, 255, 85), (255, 255, 255)]
    greys = [(v, v, v) for v in
             [0, 20, 32, 44, 56, 68, 80, 97, 113, 129, 145, 161, 182, 202, 227, 255]]
    hues = []
    for value in (255, 113, 65):  # three intensities
        for saturation in (1.0, 0.55, 0.29):  # three saturations
            for k in range(24):
                r, g, b = colorsys.hsv_to_rgb((k / 24 + 2 / 3) % 1.0, saturation, value / 255)
                hues.append((round(r * 255), round(g * 255), round(b * 255)))
    return ega + greys + hues + [(0, 0, 0)] * 8


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255 ** 2 / mse)


def read_ppm(path):
    return np.asarray(Image.open(path).convert("RGB"))


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", default="build/bin/quantize_bench")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    photos = load_photos()
    pictures = dict(photos)
    pictures["mosaic"] = mosaic(photos)
    vga = vga_palette()
    palettes = {"vga256": vga, "ega16": vga[:16]}

    worst = True
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'picture':16} {'palette':7} {'mode':8} {'PSNR ours':>9} {'PSNR IM':>8} "
              f"{'ms ours':>9} {'ms IM':>9} {'ratio':>6}")
        for pal_name, entries in palettes.items():
            raw = os.path.join(tmp, pal_name + ".raw")
            with open(raw, "wb") as f:
                f.write(bytes(v for c in entries for v in c))
            # ImageMagick takes the palette as an image of its colours.
            pal_png = os.path.join(tmp, pal_name + ".png")
            Image.fromarray(np.array([entries], np.uint8)).save(pal_png)
            for name, pixels in pictures.items():
                src = os.path.join(tmp, name + ".ppm")
                Image.fromarray(pixels).save(src)
                for dither in (True, False):
                    ours_out = os.path.join(tmp, "ours.ppm")
                    im_out = os.path.join(tmp, "im.ppm")
                    ours_cmd = [args.harness, src, ours_out, str(len(entries)), "8",
                                "1" if dither else "0", "1", raw]
                    im_cmd = [CONVERT, src, "-dither", "FloydSteinberg" if dither else "None",
                              "-remap", pal_png, im_out]
                    ours_t, im_t = [], []
                    for _ in range(args.runs):  # interleaved
                        ours_t.append(timed(ours_cmd))
                        im_t.append(timed(im_cmd))
                    ours_q = psnr(pixels, read_ppm(ours_out))
                    im_q = psnr(pixels, read_ppm(im_out))
                    o, m = statistics.median(ours_t) * 1000, statistics.median(im_t) * 1000
                    ok = ours_q >= im_q and o < m
                    worst = worst and ok
                    print(f"{name:16} {pal_name:7} {'FS' if dither else 'plain':8} "
                          f"{ours_q:9.2f} {im_q:8.2f} {o:9.1f} {m:9.1f} {o / m:6.2f}"
                          f"{'' if ok else '  <-- behind'}")
    print("every picture at least ImageMagick's PSNR in less time" if worst else
          "some pictures behind ImageMagick (marked)")
    return 0 if worst else 1


if __name__ == "__main__":
    sys.exit(main())
