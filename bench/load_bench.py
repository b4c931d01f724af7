#!/usr/bin/python3
"""Loading benchmark: builds, at run time, (a) a 4096 x 4096 24-bit PCX of real photos,
(b) the same picture as an 8-bit palette PCX and (c) a DCX of 50 bilevel 1728 x 2200
fax-like pages made from the scanned page and text pictures of skimage's data folder, then
times the module's loader (bench/load_bench.cpp) and Pillow (Image.open(f).load(), all pages
of the DCX, in-process time) on the same files in the same run. Medians of 5 rounds; prints the
ratios and the loader's peak memory against the pixel memory.

Beside each file it prints the floor of this machine: the time to store as many white pixels
into the same memory with streaming stores, and nothing else, and so the best ratio that any
loader writing those pixels could reach against Pillow here.

The two sides take turns, pinned to the same processor: in each of 5 rounds each side loads the
file three times and keeps the median, and the figures are the medians over the rounds. On a
shared machine the speed of a core changes from moment to moment with the work of others, and
runs taken apart in time (or on different cores) would compare different machines.

    /usr/bin/python3 bench/load_bench.py [--bench build/bin/load_bench] [--runs 5] [--cpu N]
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
PER_ROUND = 3  # loads per side and round; the round keeps their median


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


def pillow_seconds(path):
    start = time.perf_counter()
    with Image.open(path) as im:
        for frame in range(getattr(im, "n_frames", 1)):
            im.seek(frame)
            im.load()
    return time.perf_counter() - start


def ours(bench, path, runs):
    out = subprocess.run([bench, "--runs", str(runs), path], check=True, capture_output=True,
                         text=True).stdout
    fields = dict(item.split("=", 1) for item in out.split())
    if "error" in fields:
        sys.exit("load_bench failed on " + path)
    return fields


def pin(cpu):
    """Pins this process (and the harness it starts) to one processor of those allowed."""
    allowed = sorted(os.sched_getaffinity(0))
    cpu = allowed[-1] if cpu is None else cpu
    os.sched_setaffinity(0, {cpu})
    return cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bin", "load_bench"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--pages", type=int, default=50)
    parser.add_argument("--keep", metavar="DIR", help="build the files in DIR (unless there) and keep them")
    parser.add_argument("--cpu", type=int, help="processor to pin both sides to (default: the last)")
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

        print("%-24s %8s %8s %9s %7s %9s %8s %11s %10s %s" % (
            "file", "MB", "ours ms", "Pillow ms", "ratio", "floor ms", "best", "pixels MiB",
            "peak+ MiB", "memory"))
        worst = None
        cpu = pin(args.cpu)
        for name, path in files.items():
            size_mb = os.path.getsize(path) / 1e6
            pillow_seconds(path)  # warm-up: the file in the page cache, Pillow's decoder loaded
            mine, theirs, floor = [], [], []
            for _ in range(args.runs):
                fields = ours(args.bench, path, PER_ROUND)
                mine.append(float(fields["median_s"]))
                floor.append(float(fields.get("fill_s", "nan")))
                theirs.append(statistics.median(pillow_seconds(path) for _ in range(PER_ROUND)))
            mine, theirs = statistics.median(mine), statistics.median(theirs)
            floor = statistics.median(floor)
            ratio = theirs / mine
            pixel_mib = int(fields["pixels"]) * 4 / MIB
            extra_mib = (int(fields["rss_peak_kib"]) - int(fields["rss_base_kib"])) / 1024
            memory_ok = extra_mib <= pixel_mib + 2
            print("%-24s %8.1f %8.1f %9.1f %6.2fx %9.1f %7.2fx %11.1f %10.1f %s" % (
                name, size_mb, mine * 1e3, theirs * 1e3, ratio, floor * 1e3, theirs / floor,
                pixel_mib, extra_mib, "ok" if memory_ok else "OVER (pixels + 2 MiB)"), flush=True)
            worst = ratio if worst is None else min(worst, ratio)
        print("slowest ratio %.2fx (target 3x): %s" % (worst, "met" if worst >= 3 else "NOT met"))
        print("floor: streaming white pixels into the same memory and nothing else; best: Pillow's")
        print("time over the floor, the most any loader that writes these pixels could reach here")
        print("both sides pinned to processor %d, taking turns; load average %.1f %.1f %.1f" %
              ((cpu,) + os.getloadavg()))


if __name__ == "__main__":
    main()
