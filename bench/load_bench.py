#!/usr/bin/python3
"""Loading benchmark, as a host sees it. Builds its files at run time from the photographs and
scanned pages of skimage's data folder (Debian's python3-skimage):

- photo mosaics at 24 bits and (quantized by Pillow) at 8 bits, 256 x 256 to 8192 x 8192;
- 1-bit documents (a scanned page, scaled and thresholded), 256 x 256 to 8192 x 8192;
- a DCX of 100 fax pages (1728 x 2200, 1 bit), and for the page sweep DCX files of 1 to 1000
  standard-resolution fax pages (1728 x 1100).

For each file it prints, in the same run:

- ours: the module's loader (bench/load_bench.cpp) with a host allocator that takes a fresh
  heap buffer per image, framed as pcxtool frames it, all released after the load;
- Pillow native: Image.open + load() of every page, in the page's own mode;
- Pillow 32-bit: every page decoded, made 32-bit pixels (convert("RGB"), which Pillow stores at
  4 bytes a pixel) and kept in a list, the list released at the end: the work the module does;
- the floors of the same output size: a fresh buffer written with memset and released (with the
  module's huge-page advice, and without it), and streaming stores into touched memory;
- the decoder alone, as a second line: the same load into memory touched beforehand, against
  the store floor; and the load with a host that hands out 2 MiB-aligned buffers.

The sides take turns, pinned to one processor: in each round each side loads the file a few
times and keeps the median, and the figures are the medians over the rounds. On a shared
machine the speed of a core changes with the work of others; runs apart in time would compare
different machines.

    /usr/bin/python3 bench/load_bench.py [--bench build/bin/load_bench] [--runs 5] [--cpu N]
        [--keep DIR] [--no-sweep] [--max-pages 1000] [--baseline-paths]
"""
import argparse
import gc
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
MB = 1e6
MIB = 1 << 20
SIDES = [256, 512, 1024, 2048, 4096, 8192]
PAGE_COUNTS = [1, 10, 100, 1000]


def tile(path, size):
    im = Image.open(os.path.join(SKIMAGE_DATA, path)).convert("RGB")
    return ImageOps.fit(im, (size, size), Image.LANCZOS)


def photo_mosaic(side):
    """Real photos at about their own scale: tiles of 512 x 512 (one tile below that), flipped
    for variety."""
    step = min(side, 512)
    tiles = side // step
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


def document(k, width, height):
    """A bilevel page: a scanned page or picture of skimage's data, scaled and thresholded,
    on a white sheet with margins, shifted per page."""
    src = Image.open(os.path.join(SKIMAGE_DATA, DOCUMENTS[k % len(DOCUMENTS)])).convert("L")
    mx, my = max(1, width // 17), max(1, height // 15)
    body = ImageOps.fit(src, (width - 2 * mx, height - 2 * my - 8 * (k % 10)), Image.BICUBIC)
    sheet = Image.new("L", (width, height), 255)
    sheet.paste(body, (mx + 4 * (k % 7), my + 6 * (k % 5)))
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


def fax_dcx(path, count, width, height, distinct=60):
    """`count` fax pages; beyond `distinct` different ones the pages repeat."""
    pages = [pcx_bytes(document(k, width, height)) for k in range(min(count, distinct))]
    write_dcx(path, [pages[k % len(pages)] for k in range(count)])


def pillow_native(path):
    start = time.perf_counter()
    with Image.open(path) as im:
        for frame in range(getattr(im, "n_frames", 1)):
            im.seek(frame)
            im.load()
    return time.perf_counter() - start


def pillow_32bit(path):
    """Every page decoded and kept as 32-bit pixels, the list released at the end."""
    start = time.perf_counter()
    kept = []
    im = Image.open(path)
    frames = getattr(im, "n_frames", 1)
    for frame in range(frames):
        im.seek(frame)
        im.load()
        if im.mode == "RGB":
            kept.append(im if frames == 1 else im.copy())
        else:
            kept.append(im.convert("RGB"))
    im.close()
    del kept, im
    return time.perf_counter() - start


HARNESS_OPTIONS = []  # --baseline-paths when asked


def ours(bench, path, runs):
    out = subprocess.run([bench, "--runs", str(runs)] + HARNESS_OPTIONS + [path], check=True,
                         capture_output=True, text=True).stdout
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


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


KEYS = ("host_s", "aligned_s", "touched_s", "fresh_s", "huge_s", "store_s")


def measure(bench, path, rounds):
    """Medians over `rounds` rounds of ours (every harness figure), Pillow native and Pillow
    32-bit, taking turns."""
    pillow_native(path)  # warm-up: the file in the page cache, Pillow's decoder loaded
    first = ours(bench, path, 1)
    out_bytes = int(first["pixels"]) * 4
    per_round = 3 if out_bytes < 512 * MIB else 1
    figures = {k: [] for k in KEYS + ("native", "pillow32")}
    for _ in range(rounds):
        fields = ours(bench, path, per_round)
        for k in KEYS:
            figures[k].append(float(fields[k]))
        figures["native"].append(statistics.median(pillow_native(path) for _ in range(per_round)))
        gc.collect()
        figures["pillow32"].append(statistics.median(pillow_32bit(path) for _ in range(per_round)))
        gc.collect()
    result = {k: statistics.median(v) for k, v in figures.items()}
    result["pixels"] = int(fields["pixels"])
    result["pages"] = int(fields["pages"])
    result["peak_mib"] = (int(fields["rss_peak_kib"]) - int(fields["rss_base_kib"])) / 1024
    return result


def headline(name, path, r):
    ms = lambda s: s * 1e3  # noqa: E731
    ratio = r["pillow32"] / r["host_s"]
    over_floor = r["host_s"] / r["huge_s"]
    print("%-26s %7.1f %8.1f %8.1f %8.1f %6.2fx %8.1f %6.2fx %8.1f %8.1f" % (
        name, os.path.getsize(path) / MB, ms(r["host_s"]), ms(r["native"]), ms(r["pillow32"]),
        ratio, ms(r["huge_s"]), over_floor, ms(r["fresh_s"]), ms(r["aligned_s"])), flush=True)
    print("%-26s %7s %8.1f %8s %8s %7s %8.1f %6.2fx   (decoder alone, touched memory; store "
          "floor)" % ("", "", ms(r["touched_s"]), "", "", "", ms(r["store_s"]),
                      r["touched_s"] / r["store_s"]), flush=True)
    return ratio, over_floor


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bin", "load_bench"))
    parser.add_argument("--runs", type=int, default=5, help="rounds of the main table")
    parser.add_argument("--sweep-runs", type=int, default=3, help="rounds of the sweep")
    parser.add_argument("--keep", metavar="DIR",
                        help="build the files in DIR (unless there) and keep them")
    parser.add_argument("--cpu", type=int, help="processor to pin all sides to (default: the last)")
    parser.add_argument("--no-sweep", action="store_true", help="the main table only")
    parser.add_argument("--max-pages", type=int, default=PAGE_COUNTS[-1],
                        help="largest DCX of the page sweep")
    parser.add_argument("--baseline-paths", action="store_true",
                        help="our side on the x86-64 baseline (SSE2) paths alone")
    parser.add_argument("--build-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.baseline_paths:
        HARNESS_OPTIONS.append("--baseline-paths")
    if not args.build_only and not os.path.exists(args.bench):
        sys.exit("no harness at %s (build the load_bench target)" % args.bench)

    with tempfile.TemporaryDirectory(prefix="load-bench-", dir=os.environ.get("BENCH_DIR")) as tmp:
        work = args.keep or tmp
        os.makedirs(work, exist_ok=True)
        path = lambda name: os.path.join(work, name)  # noqa: E731

        def built(name, make):
            if not os.path.exists(path(name)):
                print("building", name, flush=True)
                make(path(name) + ".part")
                os.replace(path(name) + ".part", path(name))
            return path(name)

        photos = {}

        def photo(side):
            if side not in photos:
                photos[side] = photo_mosaic(side)
            return photos[side]

        def save(im, out):
            im.save(out, format="PCX")

        def photo24(side):
            return built("photo24_%d.pcx" % side, lambda out: save(photo(side), out))

        def photo8(side):
            return built("photo8_%d.pcx" % side, lambda out: save(photo(side).quantize(256), out))

        def doc1(side):
            return built("doc1_%d.pcx" % side, lambda out: save(document(0, side, side), out))

        def fax(count, height):
            return built("fax%d_%d.dcx" % (height, count),
                         lambda out: fax_dcx(out, count, 1728, height))

        if not args.build_only:
            # The files are built in a process of their own: building them here would leave this
            # process a large heap, and Pillow's pixels would then land in memory touched before.
            subprocess.run([sys.executable, os.path.abspath(__file__), "--build-only", "--keep",
                            work, "--max-pages", str(args.max_pages)]
                           + (["--no-sweep"] if args.no_sweep else []), check=True)

        main_files = [
            ("24-bit 4096x4096 photo", photo24(4096)),
            ("8-bit 4096x4096 photo", photo8(4096)),
            ("1-bit 8192x8192 document", doc1(8192)),
            ("DCX 100 fax pages", fax(100, 2200)),
            ("24-bit 8192x8192 photo", photo24(8192)),
            ("8-bit 8192x8192 photo", photo8(8192)),
        ]
        page_counts = [n for n in PAGE_COUNTS if n <= args.max_pages]
        sweep = []
        if not args.no_sweep:
            for kind, make in (("24-bit", photo24), ("8-bit", photo8), ("1-bit", doc1)):
                sweep += [("%s %dx%d" % (kind, s, s), make(s)) for s in SIDES]
            sweep += [("DCX %d pages 1728x1100" % n, fax(n, 1100)) for n in page_counts]
        photos.clear()
        if args.build_only:
            return

        cpu = pin(args.cpu)
        print("host mode: a fresh heap buffer per image (as pcxtool), released after the load")
        print("%-26s %7s %8s %8s %8s %7s %8s %7s %8s %8s" % (
            "file", "MB", "ours ms", "Pil nat", "Pil 32b", "ratio", "floor ms", "/floor",
            "no-adv", "aligned"))
        results = {}
        for name, p in main_files:
            results[name] = headline(name, p, measure(args.bench, p, args.runs))
        print("ratio: Pillow 32-bit over ours; floor: fresh buffer + memset + release, with the")
        print("huge-page advice; /floor: ours over it; no-adv: that floor without the advice;")
        print("aligned: ours with a host that hands out 2 MiB-aligned buffers")
        targets = [("24-bit 4096x4096 photo", 4), ("8-bit 4096x4096 photo", 4),
                   ("1-bit 8192x8192 document", 3), ("DCX 100 fax pages", 2.5)]
        for name, want in targets:
            ratio, over = results[name]
            print("  %-26s %5.2fx Pillow 32-bit (target %.1fx: %s), %4.2fx the floor (target "
                  "1.5x: %s)" % (name, ratio, want, "met" if ratio >= want else "NOT met", over,
                                 "met" if over <= 1.5 else "NOT met"))

        if sweep:
            print()
            print("sweep (host mode; MB/s of 32-bit pixels written)")
            print("%-26s %8s %9s %9s %9s %7s %9s %7s" % (
                "file", "out MiB", "ours ms", "ours MB/s", "Pil 32b", "ratio", "floor ms",
                "/floor"))
            for name, p in sweep:
                # The harness and Pillow each keep every page: skip what this machine cannot hold.
                with Image.open(p) as im:
                    need = im.width * im.height * 4 * getattr(im, "n_frames", 1)
                if 2 * need > available_bytes():
                    print("%-26s %8.0f skipped: needs %.1f GiB twice over, %.1f GiB available"
                          % (name, need / MIB, need / (1 << 30), available_bytes() / (1 << 30)))
                    continue
                r = measure(args.bench, p, args.sweep_runs)
                out = r["pixels"] * 4
                print("%-26s %8.1f %9.2f %9.0f %9.2f %6.2fx %9.2f %6.2fx" % (
                    name, out / MIB, r["host_s"] * 1e3, out / MB / r["host_s"],
                    r["pillow32"] * 1e3, r["pillow32"] / r["host_s"], r["huge_s"] * 1e3,
                    r["host_s"] / r["huge_s"]), flush=True)
        print("all sides pinned to processor %d, taking turns; medians; load average %.1f %.1f "
              "%.1f" % ((cpu,) + os.getloadavg()))


if __name__ == "__main__":
    main()
