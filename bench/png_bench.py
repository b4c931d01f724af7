#!/usr/bin/python3
"""PNG benchmark of pcxtool against ImageMagick (/usr/bin/convert), as a user runs both: one
process per conversion, the file read from and written to a folder on disk.

The files are built at run time from the photographs of skimage's data folder (Debian's
python3-skimage), the same 4096 x 4096 mosaic as the load benchmark:

- PCX -> PNG: a 24-bit PCX of the mosaic to an RGB PNG (time and size of the PNG);
- PNG -> PCX: an RGB PNG of the mosaic (written by Pillow at its defaults) to a 24-bit PCX,
  and the same for an RGBA PNG of it (opaque; ImageMagick told to drop the alpha);
- PNG reading alone, by the png_bench harness: read_png's fast path, the same with its plain
  row code (no SSE4.1), against libpng's own (one process per read; the time includes
  starting the process);
- palette PNG: a palette PNG of the mosaic (quantized by Pillow to 256 colours) read and
  written again as a palette PNG, by the tool's reader and palette writer (the png_bench
  harness, one process per file as pcxtool) and by ImageMagick told to keep a palette
  (-type Palette, PNG8:).

For pcxtool the default PNG level and each --png-level given with --levels are timed. The
sides take turns, pinned to one processor: each round runs each side once, the figures are
the medians over the rounds.

    /usr/bin/python3 bench/png_bench.py [--tool build/bin/pcxtool] [--harness build/bin/png_bench]
        [--rounds 5] [--cpu N] [--side 4096] [--levels 1,3,6,9] [--keep DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_bench import photo_mosaic, pin  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONVERT = "/usr/bin/convert"


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "bin", "pcxtool"))
    ap.add_argument("--harness", default=os.path.join(ROOT, "build", "bin", "png_bench"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--side", type=int, default=4096)
    ap.add_argument("--levels", default="")
    ap.add_argument("--keep")
    args = ap.parse_args()
    cpu = pin(args.cpu)
    work = args.keep or tempfile.mkdtemp(prefix="png_bench.", dir=os.getcwd())
    os.makedirs(work, exist_ok=True)
    try:
        mosaic = photo_mosaic(args.side)
        pcx24 = os.path.join(work, "photo24.pcx")
        png24 = os.path.join(work, "photo24.png")
        png32 = os.path.join(work, "photo32.png")
        png8 = os.path.join(work, "photo8.png")
        mosaic.save(pcx24)
        mosaic.save(png24)
        mosaic.convert("RGBA").save(png32)
        mosaic.quantize(256).save(png8)
        out = lambda name: os.path.join(work, name)  # noqa: E731
        tool = [args.tool, "convert", "-q", "--force"]
        levels = [int(x) for x in args.levels.split(",") if x]

        # name -> (argv, output file or None)
        sides = {}
        sides["to_png ours"] = (tool + [pcx24, "-o", out("ours.png")], out("ours.png"))
        for lv in levels:
            name = "to_png ours -%d" % lv
            sides[name] = (tool + ["--png-level", str(lv), pcx24, "-o", out("l%d.png" % lv)],
                           out("l%d.png" % lv))
        sides["to_png magick"] = ([CONVERT, pcx24, out("magick.png")], out("magick.png"))
        sides["to_pcx ours"] = (tool + [png24, "-o", out("ours.pcx")], None)
        sides["to_pcx magick"] = ([CONVERT, png24, "-type", "TrueColor", out("magick.pcx")], None)
        sides["rgba_pcx ours"] = (tool + [png32, "-o", out("ours32.pcx")], None)
        sides["rgba_pcx magick"] = ([CONVERT, png32, "-background", "white", "-alpha", "remove",
                                     "-type", "TrueColor", out("magick32.pcx")], None)
        sides["read fast"] = ([args.harness, "--read", "fast", png24], None)
        sides["read fast-plain-rows"] = ([args.harness, "--read", "fast-plain-rows", png24], None)
        sides["read plain"] = ([args.harness, "--read", "plain", png24], None)
        sides["pal_png ours"] = ([args.harness, png8, out("ours8.png")], out("ours8.png"))
        sides["pal_png magick"] = ([CONVERT, png8, "-type", "Palette", "PNG8:" + out("magick8.png")],
                                   out("magick8.png"))
        times = {name: [] for name in sides}
        for _ in range(args.rounds):
            for name, (argv, _) in sides.items():
                times[name].append(timed(argv))
        med = {name: statistics.median(t) for name, t in times.items()}
        size = {name: os.path.getsize(f) for name, (_, f) in sides.items() if f}

        print("pcxtool PNG path, %d x %d photo mosaic, %d rounds" % (args.side, args.side,
                                                                   args.rounds))
        print("%-22s %9s %10s %12s %10s" % ("side", "median s", "vs peer", "bytes",
                                            "vs magick"))
        for name in sides:
            task = name.split()[0]
            peer = task + (" plain" if task == "read" else " magick")
            line = "%-22s %9.3f %9.2fx" % (name, med[name], med[peer] / med[name])
            if name in size:
                line += " %12d %9.2f%%" % (size[name], 100.0 * (size[name] / size[peer] - 1))
            print(line)
        print("ratio: how many times faster than ImageMagick (read: than libpng's path); size: "
              "how much larger than ImageMagick's file")
        print("all sides pinned to processor %d, taking turns; medians; load average %.1f %.1f "
              "%.1f" % ((cpu,) + os.getloadavg()))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
