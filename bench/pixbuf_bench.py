#!/usr/bin/python3
"""gdk-pixbuf loader benchmark: one 4096 x 4096 picture made of photos at run time, saved as a
24-bit PCX, a PNG and a 24-bit BMP; then, in one process and taking turns on one pinned core,
the module's own load of the PCX (bench/pixbuf_bench.cpp: dlopen, LoadImageData into a fresh
buffer, once from the plain heap as pcxtool allocates, once with huge pages as the loader asks
for them) and gdk_pixbuf_new_from_file on the PCX (through the built loader), the PNG and the
BMP. Medians of the rounds; prints the ratios. A second, shorter run does the same through
GdkPixbuf.Pixbuf.new_from_file in Python, as the tests use it.

    /usr/bin/python3 bench/pixbuf_bench.py [--build build] [--rounds 9] [--cpu 6]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageOps

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = "/usr/lib/python3/dist-packages/skimage/data"
NAMES = ["astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg", "motorcycle_left.png",
         "hubble_deep_field.jpg", "color.png", "ihc.png"]
QUERY = "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders"
SYSTEM_LOADERS = "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders"


def picture(side=4096, cells=8):
    """cells x cells photos, each scaled to side / cells, mirrored in turn."""
    step = side // cells
    photos = [ImageOps.fit(Image.open(os.path.join(PHOTOS, n)).convert("RGB"), (step, step))
              for n in NAMES if os.path.exists(os.path.join(PHOTOS, n))]
    out = Image.new("RGB", (side, side))
    for k in range(cells * cells):
        im = photos[k % len(photos)]
        if (k // len(photos)) % 2:
            im = ImageOps.mirror(im)
        out.paste(im, ((k % cells) * step, (k // cells) * step))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--cpu", default="6")
    args = ap.parse_args()
    bin_dir = os.path.join(args.build, "bin")
    module = os.path.join(bin_dir, "libpcxfilter.so")
    loader = os.path.join(bin_dir, "libpixbufloader-pcx.so")
    with tempfile.TemporaryDirectory(dir=os.path.expanduser("~")) as tmp:
        png = os.path.join(tmp, "picture.png")
        bmp = os.path.join(tmp, "picture.bmp")
        pcx = os.path.join(tmp, "picture.pcx")
        im = picture()
        im.save(png)
        im.save(bmp)
        subprocess.run([os.path.join(bin_dir, "pcxtool"), "convert", "-q", png, "-o", pcx,
                        "--bits", "24"], check=True)
        cache = os.path.join(tmp, "loaders.cache")
        with open(cache, "w") as f:
            subprocess.run([QUERY, loader, os.path.join(SYSTEM_LOADERS, "libpixbufloader-bmp.so")],
                           stdout=f, check=True)
        env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cache)
        for path in (pcx, png, bmp):
            print("%-12s %9d bytes" % (os.path.basename(path), os.path.getsize(path)))

        cmd = ["taskset", "-c", args.cpu, os.path.join(bin_dir, "pixbuf_bench"), module,
               str(args.rounds), "module:" + pcx, "module-huge:" + pcx, "pixbuf:" + pcx, "pixbuf:" + png,
               "pixbuf:" + bmp]
        out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
        ms = {}
        for line in out.splitlines():
            job, value = line.rsplit(" ", 1)
            kind, path = job.split(":", 1)
            ms[(kind, os.path.splitext(path)[1])] = float(value)
        module_ms, pcx_ms = ms[("module", ".pcx")], ms[("pixbuf", ".pcx")]
        huge_ms = ms[("module-huge", ".pcx")]
        png_ms, bmp_ms = ms[("pixbuf", ".png")], ms[("pixbuf", ".bmp")]
        print("C, medians of %d rounds on cpu %s (load average %.2f):"
              % (args.rounds, args.cpu, os.getloadavg()[0]))
        print("  module LoadImageData (PCX)      %8.1f ms" % module_ms)
        print("  module, huge-page buffer (PCX)  %8.1f ms   (the buffer as the loader asks for it)"
              % huge_ms)
        print("  gdk_pixbuf_new_from_file (PCX)  %8.1f ms   %.2f x the module (goal <= 1.30), "
              "%.2f x the module with the same buffer" % (pcx_ms, pcx_ms / module_ms,
                                                          pcx_ms / huge_ms))
        print("  gdk_pixbuf_new_from_file (PNG)  %8.1f ms   PCX takes %.2f x (goal < 1)"
              % (png_ms, pcx_ms / png_ms))
        print("  gdk_pixbuf_new_from_file (BMP)  %8.1f ms   PCX takes %.2f x (goal < 1)"
              % (bmp_ms, pcx_ms / bmp_ms))

        # The same through Python introspection, pinned the same way.
        script = (
            "import sys,time,statistics,gi\n"
            "gi.require_version('GdkPixbuf','2.0')\n"
            "from gi.repository import GdkPixbuf\n"
            "files=sys.argv[2:]; rounds=int(sys.argv[1]); t={f:[] for f in files}\n"
            "for r in range(rounds+1):\n"
            "  for f in files:\n"
            "    s=time.perf_counter(); p=GdkPixbuf.Pixbuf.new_from_file(f); e=time.perf_counter()\n"
            "    del p\n"
            "    if r: t[f].append((e-s)*1000)\n"
            "for f in files: print(f, statistics.median(t[f]))\n")
        out = subprocess.run(["taskset", "-c", args.cpu, "/usr/bin/python3", "-c", script,
                              str(args.rounds), pcx, png, bmp], env=env, check=True,
                             capture_output=True, text=True).stdout
        py = {os.path.splitext(line.rsplit(" ", 1)[0])[1]: float(line.rsplit(" ", 1)[1])
              for line in out.splitlines()}
        print("Python GdkPixbuf.Pixbuf.new_from_file: PCX %.1f ms, PNG %.1f ms, BMP %.1f ms; "
              "PCX / module %.2f, PCX / PNG %.2f, PCX / BMP %.2f"
              % (py[".pcx"], py[".png"], py[".bmp"], py[".pcx"] / module_ms,
                 py[".pcx"] / py[".png"], py[".pcx"] / py[".bmp"]))


if __name__ == "__main__":
    sys.exit(main())
