#!/usr/bin/python3
"""pcxtool against ImageMagick (/usr/bin/convert) and Pillow on the jobs of people who
convert images, in the same run: a JPEG photo to 24- and 8-bit PCX, an 8-page fax TIFF to
DCX and back, an 8-bit PCX to a palette PNG (time and size), and a batch of 200 photos with
-j on 1, 2, 4, ... processors against -j 1.

Single-process runs are pinned to one processor (--cpu, default 12); the tools take turns
run after run (interleaved) and each figure is the median of --runs runs. Every tool does the
same work: same pixel format, every page kept, outputs written to files in --dir. The test
images are the photos of Debian's python3-skimage.

    /usr/bin/python3 bench/formats_bench.py [--tool build/bin/pcxtool] [--runs 5]
        [--cpu 12] [--dir /tmp] [--batch 200]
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg", "motorcycle_left.png",
          "hubble_deep_field.jpg", "retina.jpg", "immunohistochemistry.png"]
CONVERT = "/usr/bin/convert"


def timed(cmd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def photos():
    found = [os.path.join(SKIMAGE, p) for p in PHOTOS if os.path.exists(os.path.join(SKIMAGE, p))]
    if not found:
        sys.exit("no photos in " + SKIMAGE + " (install python3-skimage)")
    return found


def make_inputs(d):
    """A 2048 x 1536 JPEG photo, an 8-page G4 fax TIFF and 200 small JPEG photos."""
    srcs = photos()
    big = Image.open(srcs[0]).convert("RGB").resize((2048, 1536), Image.LANCZOS)
    jpeg = os.path.join(d, "photo.jpg")
    big.save(jpeg, quality=90)
    # Fax pages: the scanned page of skimage at 204 x 196 dpi, 1728 x 2200, thresholded.
    page = Image.open(os.path.join(SKIMAGE, "page.png")).convert("L").resize((1728, 2200))
    pages = []
    for i in range(8):
        shifted = page.rotate(i * 0.5, fillcolor=255)
        pages.append(shifted.point(lambda v: 255 if v > 140 else 0).convert("1"))
    tiff = os.path.join(d, "fax.tif")
    pages[0].save(tiff, save_all=True, append_images=pages[1:], compression="group4",
                  dpi=(204, 196))
    batch = os.path.join(d, "batch")
    os.mkdir(batch)
    small = [Image.open(p).convert("RGB").resize((640, 480)) for p in srcs]
    return jpeg, tiff, batch, small


def pillow(script):
    return ["/usr/bin/python3", "-c", "from PIL import Image\n" + script]


def median_times(jobs, runs, cpu):
    """jobs: name -> command; returns name -> median seconds, the tools taking turns."""
    times = {name: [] for name in jobs}
    for _ in range(runs):
        for name, cmd in jobs.items():
            if cmd is None:
                continue
            times[name].append(timed(["taskset", "-c", str(cpu)] + cmd))
    return {name: statistics.median(t) if t else None for name, t in times.items()}


def report(title, medians, base="pcxtool"):
    print(f"\n{title}")
    ours = medians[base]
    for name, t in medians.items():
        if t is None:
            print(f"  {name:12s}     n/a")
            continue
        ratio = t / ours
        print(f"  {name:12s} {t * 1000:9.1f} ms   {ratio:5.2f} x pcxtool's time")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "bin", "pcxtool"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=12)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--batch", type=int, default=200)
    a = parser.parse_args()
    tool = os.path.abspath(a.tool)
    d = tempfile.mkdtemp(prefix="formats_bench.", dir=a.dir)
    try:
        print("load average:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
        jpeg, tiff, batch, small = make_inputs(d)
        o = lambda name: os.path.join(d, name)

        report("JPEG 2048x1536 -> PCX 24 bits", median_times({
            "pcxtool": [tool, "convert", "-q", jpeg, "--bits", "24", "-o", o("t24.pcx")],
            "ImageMagick": [CONVERT, jpeg, "-type", "TrueColor", o("m24.pcx")],
            "Pillow": pillow(f"Image.open({jpeg!r}).convert('RGB').save({o('p24.pcx')!r})"),
        }, a.runs, a.cpu))

        report("JPEG 2048x1536 -> PCX 8 bits (256 colours)", median_times({
            "pcxtool": [tool, "convert", "-q", jpeg, "--bits", "8", "-o", o("t8.pcx")],
            "ImageMagick": [CONVERT, jpeg, "-colors", "256", "-type", "Palette", o("m8.pcx")],
            "Pillow": pillow(f"Image.open({jpeg!r}).convert('RGB').quantize(256)"
                             f".save({o('p8.pcx')!r})"),
        }, a.runs, a.cpu))

        report("fax TIFF, 8 pages of 1728x2200 G4 -> DCX", median_times({
            "pcxtool": [tool, "convert", "-q", tiff, "-o", o("t.dcx")],
            "ImageMagick": [CONVERT, tiff, o("m.dcx")],
            "Pillow": None,  # writes no DCX
        }, a.runs, a.cpu))

        dcx = o("t.dcx")
        report("DCX, 8 pages of 1728x2200 1 bit -> multi-page G4 TIFF", median_times({
            "pcxtool": [tool, "convert", "-q", dcx, "-o", o("t.tif")],
            "ImageMagick": [CONVERT, dcx, "-compress", "Group4", o("m.tif")],
            "Pillow": pillow(
                f"im = Image.open({dcx!r})\n"
                "pages = []\n"
                "for i in range(im.n_frames):\n"
                "    im.seek(i); pages.append(im.convert('1'))\n"
                f"pages[0].save({o('p.tif')!r}, save_all=True, append_images=pages[1:],"
                " compression='group4')"),
        }, a.runs, a.cpu))

        pcx8 = o("t8.pcx")
        medians = median_times({
            "pcxtool": [tool, "convert", "-q", pcx8, "-o", o("t8.png")],
            "ImageMagick": [CONVERT, pcx8, o("m8.png")],
            "Pillow": pillow(f"Image.open({pcx8!r}).save({o('p8.png')!r}, optimize=True)"),
        }, a.runs, a.cpu)
        report("PCX 8 bits 2048x1536 -> palette PNG", medians)
        print("  sizes: " + ", ".join(
            f"{n} {os.path.getsize(o(f))} bytes" for n, f in
            [("pcxtool", "t8.png"), ("ImageMagick", "m8.png"), ("Pillow", "p8.png")]))
        print(f"  pcxtool's file / ImageMagick's: "
              f"{os.path.getsize(o('t8.png')) / os.path.getsize(o('m8.png')):.3f}")

        # The batch: JPEG photos to 8-bit PCX, one output per input.
        inputs = []
        for i in range(a.batch):
            name = os.path.join(batch, f"photo{i:03d}.jpg")
            small[i % len(small)].rotate(i % 7, fillcolor=(255, 255, 255)).save(name, quality=90)
            inputs.append(name)
        cores = len(os.sched_getaffinity(0))
        counts = []
        n = 1
        while n < cores:
            counts.append(n)
            n *= 2
        counts.append(cores)
        times = {j: [] for j in counts}
        for _ in range(max(3, a.runs // 2)):
            for j in counts:
                out = os.path.join(d, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                times[j].append(timed([tool, "convert", "-q", "--to", "pcx", "--bits", "8",
                                       "-O", out, "-j", str(j)] + inputs))
        one = statistics.median(times[1])
        print(f"\nbatch of {a.batch} JPEG photos 640x480 -> PCX 8 bits, {cores} processors")
        for j in counts:
            t = statistics.median(times[j])
            print(f"  -j {j:3d} {t * 1000:9.1f} ms   {one / t:5.2f} x faster than -j 1"
                  f"   ({one / t / j:4.2f} x {j})")
        print("load average:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
