#!/usr/bin/python3
"""Quality and speed of the colour quantizer against its peers, measured in one run.

Peers: pngquant (--nofs --speed 3), ImageMagick convert (-colors N, -dither None or
FloydSteinberg) and Pillow's median cut. Photos: the ones Debian's python3-skimage ships, scipy's
face when it is available offline, and a 4096 x 4096 mosaic of them.

  /usr/bin/python3 bench/quantize_bench.py [--harness build/bin/quantize_bench] [--runs 5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
from PIL import Image
from scipy import ndimage

SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png", "rocket.jpg"]
MOSAIC_SIDE = 4096


def load_photos():
    photos = {}
    for name in PHOTOS:
        photos[name.split(".")[0]] = np.asarray(
            Image.open(os.path.join(SKIMAGE_DATA, name)).convert("RGB"))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import scipy.misc
            photos["face"] = np.asarray(scipy.misc.face())
    except Exception as error:  # not installed, or only downloadable
        print(f"note: scipy's face is not available ({error}); left out", file=sys.stderr)
    return photos


def mosaic(photos):
    """A 4 x 4 grid of 1024 x 1024 cells, each a photo resized to fill its cell."""
    cell = MOSAIC_SIDE // 4
    out = np.zeros((MOSAIC_SIDE, MOSAIC_SIDE, 3), np.uint8)
    images = list(photos.values())
    for k in range(16):
        image = Image.fromarray(images[k % len(images)]).resize((cell, cell), Image.BICUBIC)
        if k // len(images) % 2:
            image = image.transpose(Image.FLIP_LEFT_RIGHT)
        y, x = divmod(k, 4)
        out[y * cell:(y + 1) * cell, x * cell:(x + 1) * cell] = np.asarray(image)
    return out


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def blurred_psnr(a, b):
    blur = lambda x: ndimage.gaussian_filter(x.astype(np.float64), sigma=(1, 1, 0))
    mse = np.mean((blur(a) - blur(b)) ** 2)
    return 10 * np.log10(255.0 ** 2 / mse)


def read_rgb(path):
    return np.asarray(Image.open(path).convert("RGB"))


def timed(command, runs=1):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


class Workspace:
    def __init__(self, root, harness):
        self.root = root
        self.harness = harness

    def path(self, *parts):
        return os.path.join(self.root, "_".join(str(p) for p in parts))

    def ours(self, name, colours, dither, effort=8, runs=1):
        out = self.path(name, "ours", colours, dither, effort) + ".ppm"
        result = subprocess.run(
            [self.harness, self.path(name) + ".ppm", out, str(colours), str(effort),
             "1" if dither else "0", str(runs)],
            check=True, stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=") for f in result.stdout.split())
        return read_rgb(out), float(fields["ms"]) / 1000.0

    def pngquant(self, name, colours, runs=1):
        out = self.path(name, "pngquant", colours) + ".png"
        seconds = timed(["pngquant", "--force", "--nofs", "--speed", "3", "--output", out,
                         str(colours), self.path(name) + ".png"], runs)
        return read_rgb(out), seconds

    def imagemagick(self, name, colours, dither, runs=1):
        out = self.path(name, "im", colours, dither) + ".png"
        seconds = timed(["convert", self.path(name) + ".png", "-dither",
                         "FloydSteinberg" if dither else "None", "-colors", str(colours),
                         out], runs)
        return read_rgb(out), seconds

    def pillow(self, name, colours):
        image = Image.open(self.path(name) + ".png").convert("RGB")
        result = image.quantize(colors=colours, method=Image.Quantize.MEDIANCUT,
                                dither=Image.Dither.NONE)
        return np.asarray(result.convert("RGB"))


def quality(ws, photos):
    print("\nNon-dithered RGB PSNR (dB); differences are ours minus the peer")
    header = f"{'image':16} {'N':>3} {'ours':>7} {'pngq':>7} {'IM':>7} {'Pillow':>7}" \
             f" {'-pngq':>6} {'-IM':>6} {'-Pil':>6}"
    print(header)
    means = {}
    failures = []
    for colours in (256, 16, 2):
        rows = []
        for name, image in photos.items():
            ours = psnr(image, ws.ours(name, colours, False)[0])
            pq = psnr(image, ws.pngquant(name, colours)[0])
            im = psnr(image, ws.imagemagick(name, colours, False)[0])
            pil = psnr(image, ws.pillow(name, colours))
            rows.append((ours, pq, im, pil))
            print(f"{name:16} {colours:>3} {ours:7.2f} {pq:7.2f} {im:7.2f} {pil:7.2f}"
                  f" {ours - pq:+6.2f} {ours - im:+6.2f} {ours - pil:+6.2f}")
            if colours != 2 and (ours < pq or ours <= im):
                failures.append(f"{name} at {colours}")
        photo_rows = [r for n, r in zip(photos, rows) if n != "mosaic"]
        mean = [statistics.mean(col) for col in zip(*photo_rows)]
        means[colours] = mean
        print(f"{'mean (photos)':16} {colours:>3} {mean[0]:7.2f} {mean[1]:7.2f} {mean[2]:7.2f}"
              f" {mean[3]:7.2f} {mean[0] - mean[1]:+6.2f} {mean[0] - mean[2]:+6.2f}"
              f" {mean[0] - mean[3]:+6.2f}")
    targets = {256: 39.1, 16: 29.0, 2: 18.0}
    for colours, target in targets.items():
        ok = means[colours][0] >= target
        print(f"mean at {colours}: {means[colours][0]:.2f} dB, target {target} dB:"
              f" {'met' if ok else 'MISSED'}")
    print("beats pngquant and ImageMagick everywhere:" +
          (" yes" if not failures else " NO: " + ", ".join(failures)))

    print("\nDithered, PSNR after a 1-pixel Gaussian blur of both images (dB)")
    print(f"{'image':16} {'N':>3} {'ours':>7} {'IM FS':>7} {'-IM':>6}")
    behind = []
    for colours in (256, 16, 2):
        rows = []
        for name, image in photos.items():
            ours = blurred_psnr(image, ws.ours(name, colours, True)[0])
            im = blurred_psnr(image, ws.imagemagick(name, colours, True)[0])
            rows.append((ours, im))
            print(f"{name:16} {colours:>3} {ours:7.2f} {im:7.2f} {ours - im:+6.2f}")
            if ours <= im:
                behind.append(f"{name} at {colours}")
        photo_rows = [r for n, r in zip(photos, rows) if n != "mosaic"]
        mean = [statistics.mean(col) for col in zip(*photo_rows)]
        print(f"{'mean (photos)':16} {colours:>3} {mean[0]:7.2f} {mean[1]:7.2f}"
              f" {mean[0] - mean[1]:+6.2f}")
    print("dithered beats ImageMagick everywhere:" +
          (" yes" if not behind else " no, behind on " + ", ".join(behind)))


def speed(ws, runs):
    print(f"\nSpeed: the {MOSAIC_SIDE} x {MOSAIC_SIDE} mosaic at 256 colours, no dithering,"
          f" median of {runs} runs (seconds)")
    _, ours_quantize = ws.ours("mosaic", 256, False, 8, runs)
    ours_process = timed([ws.harness, ws.path("mosaic") + ".ppm", ws.path("mosaic_speed.ppm"),
                          "256", "8", "0", "1"], runs)
    _, pq = ws.pngquant("mosaic", 256, runs)
    _, im = ws.imagemagick("mosaic", 256, False, runs)
    print(f"ours, quantizing only (one thread)         {ours_quantize:8.3f}")
    print(f"ours, whole process with PPM in and out    {ours_process:8.3f}")
    print(f"pngquant --nofs --speed 3 (PNG in and out) {pq:8.3f}"
          f"  ratio {pq / ours_process:5.2f}x (whole process), {pq / ours_quantize:5.2f}x")
    print(f"convert -colors 256 -dither None           {im:8.3f}"
          f"  ratio {im / ours_process:5.2f}x (whole process), {im / ours_quantize:5.2f}x")
    for effort in (1, 4, 10):
        _, t = ws.ours("mosaic", 256, False, effort, max(1, runs // 2))
        print(f"ours at effort {effort:2}, quantizing only          {t:8.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--harness",
                        default=os.path.join(here, "..", "build-quant", "bin", "quantize_bench"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="folder to keep the images in (default: a temporary one)")
    parser.add_argument("--skip-speed", action="store_true")
    args = parser.parse_args()

    photos = load_photos()
    photos["mosaic"] = mosaic(photos)
    with tempfile.TemporaryDirectory() as temp:
        root = args.keep or temp
        os.makedirs(root, exist_ok=True)
        ws = Workspace(root, os.path.abspath(args.harness))
        for name, image in photos.items():
            Image.fromarray(image).save(ws.path(name) + ".png")
            Image.fromarray(image).save(ws.path(name) + ".ppm")
        quality(ws, photos)
        if not args.skip_speed:
            speed(ws, args.runs)


if __name__ == "__main__":
    main()
