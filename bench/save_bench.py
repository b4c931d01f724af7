#!/usr/bin/python3
"""Saving against the peers, in one run, on pictures built here:

- a 4096 x 4096 photographic mosaic (the colour photographs of skimage's data folder):
  24 bits against Pillow's PCX writer on the same pixels (both timed inside their process,
  pixels already in memory); 8 bits with quantization (effort 8, no dithering) against
  ImageMagick `convert in.png -dither None -colors 256 out.pcx` (both timed as whole
  processes that read the same PNG);
- 50 bilevel 1728 x 2200 fax pages: saved at 1 bit as one DCX file against Pillow writing the
  same 50 pages as 1-bit PCX files (both inside their process, pixels in memory).

Prints the medians of several rounds, the ratios (peer time / our time) and the file sizes. The
two sides take turns, round by round, so that both meet the same moment of a shared machine (a
core's speed changes with the work of others); the in-process comparisons run pinned to one
processor and keep the median of three saves per side and round, the whole processes one run
each per round, free to use every processor (ImageMagick keeps its own threads).

    /usr/bin/python3 bench/save_bench.py [--bench build/bin/save_bench] [--runs 5] [--cpu N]
"""
import argparse
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw, ImageFont

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
CONVERT = "/usr/bin/convert"
PER_ROUND = 3  # in-process saves per side and round; the round keeps their median


def build_mosaic(path, size=4096, tile=512):
    photos = []
    for name in sorted(os.listdir(PHOTOS)):
        if not name.endswith((".png", ".jpg")):
            continue
        try:
            with Image.open(os.path.join(PHOTOS, name)) as im:
                if im.mode == "RGB" and min(im.size) >= 256:
                    photos.append(im.copy())
        except OSError:
            continue
    if not photos:
        sys.exit("no colour photographs in " + PHOTOS)
    rng = random.Random(1)
    mosaic = Image.new("RGB", (size, size))
    for y in range(0, size, tile):
        for x in range(0, size, tile):
            photo = photos[rng.randrange(len(photos))]
            w, h = photo.size
            side = rng.randint(min(w, h) // 2, min(w, h))
            left, top = rng.randint(0, w - side), rng.randint(0, h - side)
            crop = photo.crop((left, top, left + side, top + side))
            mosaic.paste(crop.resize((tile, tile), Image.LANCZOS), (x, y))
    mosaic.save(path)


def build_fax_pages(folder, count=50, width=1728, height=2200):
    """Pages of typed text (a bitmap font at three times its size), rules and speckle."""
    font = ImageFont.load_default()
    rng = random.Random(2)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:"
    paths = []
    for n in range(count):
        small = Image.new("1", (width // 3, height // 3), 1)
        draw = ImageDraw.Draw(small)
        y = 40
        while y < height // 3 - 50:
            words = []
            while sum(len(w) + 1 for w in words) < rng.randint(60, 90):
                words.append("".join(rng.choice(letters) for _ in range(rng.randint(1, 10))))
            draw.text((30, y), " ".join(words), font=font, fill=0)
            y += rng.choice((13, 13, 13, 26))
            if rng.random() < 0.03:
                draw.line((30, y, width // 3 - 30, y), fill=0)
                y += 6
        page = small.resize((width, height), Image.NEAREST)
        pixels = page.load()
        for _ in range(400):  # scanner speckle
            pixels[rng.randrange(width), rng.randrange(height)] = 0
        path = os.path.join(folder, "fax_%02d.png" % n)
        page.save(path)
        paths.append(path)
    return paths


def ours(bench, args):
    out = subprocess.run([bench, *args], check=True, capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in out.split())
    return [float(s) for s in fields["save_seconds"].split(",")], int(fields["bytes"])


def wall(cmd, cpus):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return time.perf_counter() - start


def line(label, our_times, peer_times, our_size, peer_size, peer):
    mine, theirs = statistics.median(our_times), statistics.median(peer_times)
    print("%-34s ours %8.3f s  %-12s %8.3f s  ratio %5.1fx   sizes %d vs %d bytes (%.3f)" %
          (label, mine, peer, theirs, theirs / mine, our_size, peer_size, our_size / peer_size))
    return theirs / mine


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bin", "save_bench"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpu", type=int, help="processor to pin both sides to (default: the last)")
    args = parser.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    cpu = allowed[-1] if args.cpu is None else args.cpu
    os.sched_setaffinity(0, {cpu})
    work = tempfile.mkdtemp(prefix="save-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        mosaic = os.path.join(work, "mosaic.png")
        build_mosaic(mosaic)
        faxes = build_fax_pages(work)
        print("pictures: 4096 x 4096 mosaic, %d fax pages 1728 x 2200; %d rounds" %
              (len(faxes), args.runs))
        ratios = {}

        # 24 bits, pixels in memory on both sides.
        out24 = os.path.join(work, "ours24.pcx")
        with Image.open(mosaic) as im:
            picture = im.convert("RGB")
            picture.load()
        def pillow24():
            start = time.perf_counter()
            with open(os.path.join(work, "pillow24.pcx"), "wb") as f:
                picture.save(f, "PCX")
            return time.perf_counter() - start

        times24, peer24 = [], []
        for _ in range(args.runs):
            mine, size24 = ours(args.bench, ["--bits", "24", "--runs", str(PER_ROUND), "--out",
                                             out24, mosaic])
            times24.append(statistics.median(mine))
            peer24.append(statistics.median(pillow24() for _ in range(PER_ROUND)))
        ratios["24"] = line("24 bits, 4096 x 4096", times24, peer24, size24,
                            os.path.getsize(os.path.join(work, "pillow24.pcx")), "Pillow")

        # 8 bits with quantization: whole processes reading the same PNG.
        out8 = os.path.join(work, "ours8.pcx")
        cmd8 = [args.bench, "--bits", "8", "--effort", "8", "--out", out8, mosaic]
        magick8 = os.path.join(work, "magick8.pcx")
        # Not pinned: ImageMagick keeps its own threads on every processor.
        wall8, peer8 = [], []
        for _ in range(args.runs):
            wall8.append(wall(cmd8, allowed))
            peer8.append(wall([CONVERT, mosaic, "-dither", "None", "-colors", "256", magick8],
                              allowed))
        inner8, size8 = ours(args.bench, cmd8[1:] + ["--runs", "1"])
        ratios["8"] = line("8 bits incl. quantization (process)", wall8, peer8, size8,
                           os.path.getsize(magick8), "ImageMagick")
        print("%-34s (our save call alone: %.3f s)" % ("", statistics.median(inner8)))

        # 50 fax pages at 1 bit: one DCX against 50 PCX files, pixels in memory.
        out1 = os.path.join(work, "fax.dcx")
        pages = []
        for path in faxes:
            with Image.open(path) as im:
                page = im.convert("1")
                page.load()
                pages.append(page)
        def pillow1():
            start = time.perf_counter()
            for n, page in enumerate(pages):
                page.save(os.path.join(work, "pillow_fax_%02d.pcx" % n), "PCX")
            return time.perf_counter() - start

        times1, peer1 = [], []
        for _ in range(args.runs):
            mine, size1 = ours(args.bench, ["--bits", "1", "--runs", str(PER_ROUND), "--out", out1,
                                            *faxes])
            times1.append(statistics.median(mine))
            peer1.append(statistics.median(pillow1() for _ in range(PER_ROUND)))
        peer_size1 = sum(os.path.getsize(p) for p in glob.glob(os.path.join(work, "pillow_fax_*.pcx")))
        ratios["1"] = line("50 fax pages at 1 bit", times1, peer1, size1, peer_size1, "Pillow")

        failed = [k for k, r in ratios.items() if r < 3.0]
        print("all ratios >= 3" if not failed else "below 3x: " + ", ".join(failed))
        print("in-process sides pinned to processor %d, taking turns; load average %.1f %.1f %.1f"
              % ((cpu,) + os.getloadavg()))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
