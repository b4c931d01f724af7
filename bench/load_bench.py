#!/usr/bin/python3
"""Loading benchmark: builds, at run time, (a) a 4096 x 4096 24-bit PCX of real photos,
(b) the same picture as an 8-bit palette PCX and (c) a DCX of 50 bilevel 1728 x 2200
fax-like pages made from the scanned page and text pictures of skimage's data folder, then
times the module's loader (bench/load_bench.cpp) and Pillow (Image.open(f).load(), all pages
of the DCX, in-process time) on the same files in the same run. Medians of 5 runs; prints the
ratios and the loader's peak memory against the pixel memory.

    /usr/bin/python3 bench/load_bench.py [--bench build/bin/load_bench] [--runs 5]
"""
import argparse
import io
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageOps

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg", "retina.jpg",
          "hubble_deep_field.jpg", "motorcycle_left.png", "ihc.png", "color.png"]
DOCUMENTS = ["page.png", "text.png", "camera.png", "coins.png", "moon.png", "horse.png"]
SIGNATURE = 987654321
MIB = 1 << 20


def tile(path, size):
    im = Image.open(os.path.join(SKIMAGE_DATA, path)).convert("RGB")
    return ImageOps.fit(im, (size, size), Image.LANCZOS)


def photo_mosaic(side=4096, tiles=8):
    """Real photos at about their own scale, 8 x 8 tiles of 512 x 512, flipped for variety."""
    step = side // tiles
    sources = [tile(p, step) for p in PHOTOS if os.path.exists(os.path.join(SKIMAGE_DATA, p))]
    mosaic = Image.new("RGB", (side, side))
    for k in range(tiles * tiles):
        im = sources[k % len(sources)]
        if (k // len(sources)) % 2:
            im = ImageOps.mirror(im)
        if (k // (2 * len(sources))) % 2:
            im = ImageOps.flip(im)
        mosaic.paste(im, ((k % tiles) * step, (k // tiles) * step))
    return mosaic


def fax_page(k, width=1728, height=2200):
    """A bilevel page: a scanned page or picture of skimage's data, scaled and thresholded,
    on a white sheet with margins, shifted per page."""
    src = Image.open(os.path.join(SKIMAGE_DATA, DOCUMENTS[k % len(DOCUMENTS)])).convert("L")
    body = ImageOps.fit(src, (width - 200, height - 300 - 8 * (k % 10)), Image.BICUBIC)
    sheet = Image.new("L", (width, height), 255)
    sheet.paste(body, (100 + 4 * (k % 7), 150 + 6 * (k % 5)))
    threshold = 110 + 3 * (k % 9)
    return sheet.point(lambda v: 255 if v > threshold else 0).convert("1", dither=Image.NONE)


def pcx_bytes(im):
    out = io.BytesIO()
    im.save(out, format="PCX")
    return out.getvalue()


def write_dcx(path, pages):
    table = 4 * (len(pages) + 2)
    offsets, at = [], table
    for p in pages:
        offsets.append(at)
        at += len(p)
    with open(path, "wb") as f:
        f.write(struct.pack("<%dI" % (len(pages) + 2), SIGNATURE, *offsets, 0))
        for p in pages:
            f.write(p)


def pillow_seconds(path, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        with Image.open(path) as im:
            for frame in range(getattr(im, "n_frames", 1)):
                im.seek(frame)
                im.load()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def ours(bench, path, runs):
    out = subprocess.run([bench, "--runs", str(runs), path], check=True, capture_output=True,
                         text=True).stdout
    fields = dict(item.split("=", 1) for item in out.split())
    if "error" in fields:
        sys.exit("load_bench failed on " + path)
    return fields


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bin", "load_bench"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--pages", type=int, default=50)
    parser.add_argument("--keep", metavar="DIR", help="build the files in DIR (unless there) and keep them")
    args = parser.parse_args()
    if not os.path.exists(args.bench):
        sys.exit("no harness at %s (build the load_bench target)" % args.bench)

    with tempfile.TemporaryDirectory(prefix="load-bench-", dir=os.environ.get("BENCH_DIR")) as tmp:
        work = args.keep or tmp
        os.makedirs(work, exist_ok=True)
        files = {
            "24-bit 4096x4096 photo": os.path.join(work, "photo24.pcx"),
            "8-bit 4096x4096 photo": os.path.join(work, "photo8.pcx"),
            "DCX %d fax pages" % args.pages: os.path.join(work, "fax.dcx"),
        }
        paths = list(files.values())
        if not all(os.path.exists(p) for p in paths):
            print("building test files in", work, flush=True)
            photo = photo_mosaic()
            photo.save(paths[0], format="PCX")
            photo.quantize(256).save(paths[1], format="PCX")
            write_dcx(paths[2], [pcx_bytes(fax_page(k)) for k in range(args.pages)])

        print("%-24s %10s %10s %9s %8s %12s %12s %s" % (
            "file", "MB", "ours ms", "Pillow ms", "ratio", "pixels MiB", "peak+ MiB", "memory"))
        worst = None
        for name, path in files.items():
            size_mb = os.path.getsize(path) / 1e6
            fields = ours(args.bench, path, args.runs)
            mine = float(fields["median_s"])
            theirs = pillow_seconds(path, args.runs)
            ratio = theirs / mine
            pixel_mib = int(fields["pixels"]) * 4 / MIB
            extra_mib = (int(fields["rss_peak_kib"]) - int(fields["rss_base_kib"])) / 1024
            memory_ok = extra_mib <= pixel_mib + 2
            print("%-24s %10.1f %10.1f %9.1f %7.2fx %12.1f %12.1f %s" % (
                name, size_mb, mine * 1e3, theirs * 1e3, ratio, pixel_mib, extra_mib,
                "ok" if memory_ok else "OVER (pixels + 2 MiB)"), flush=True)
            worst = ratio if worst is None else min(worst, ratio)
        print("slowest ratio %.2fx (target 3x): %s" % (worst, "met" if worst >= 3 else "NOT met"))
        print("load average %.1f %.1f %.1f (other work on the machine skews the ratios)" %
              os.getloadavg())


if __name__ == "__main__":
    main()
