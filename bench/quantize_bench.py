#!/usr/bin/python3
"""Quality and speed of the colour quantizer against its peers, measured in one run.

Peers: pngquant (--nofs --speed 3), ImageMagick convert (-colors N, -dither None or
FloydSteinberg) and Pillow's median cut. Photos: the ones Debian's python3-skimage ships, scipy's
face when it is available offline, and a 4096 x 4096 mosaic of them. Graphics: the 8-bit game and
illustration art of the shared corpus rendered to 24 bits, skimage's logo and green palette, and
pictures drawn here (gradients, anti-aliased shapes on flat backgrounds, pixel-art sprites, icons
with their alpha flattened, line diagrams, scanned text). Times: the quantizer alone on photos of
32 x 32 to 4096 x 4096 pixels, against pngquant as a whole process.

  /usr/bin/python3 bench/quantize_bench.py [--harness build/bin/quantize_bench] [--runs 5]
      [--only photos,graphics,times,speed] [--sides 32,64,256]

Pin it to one core (taskset -c 4): the peers run in the same run, one after the other.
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
CONVERT = "/usr/bin/convert"  # ImageMagick's own, not a wrapper earlier on PATH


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


CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus")
# The corpus's 8-bit game and illustration art (and one small 24-bit picture), by file.
CORPUS_ART = ["allegro5/allegro.pcx", "allegro5/mysha.pcx", "allegro5/planet.pcx",
              "jumpnbump/font.pcx", "jumpnbump/level.pcx", "jumpnbump/rabbit.pcx",
              "sdl_image/sample.pcx", "image-rs/256-palette.pcx", "pillow/odd_stride.pcx",
              "zigimg/test-bpp8.pcx", "sail/bpp8-indexed.pcx"]


def supersampled(size, draw, factor=4, background=(255, 255, 255)):
    """Draws at `factor` times the size and scales down: anti-aliased edges."""
    from PIL import ImageDraw
    big = Image.new("RGB", (size[0] * factor, size[1] * factor), background)
    draw(ImageDraw.Draw(big), factor)
    return big.resize(size, Image.BOX)


def flat_illustration(seed, size=(480, 360), shapes=14, colours=9, factor=4):
    """Anti-aliased flat-colour shapes on one large background."""
    rng = np.random.default_rng(seed)
    palette = [tuple(int(v) for v in rng.integers(0, 256, 3)) for _ in range(colours)]

    def draw(d, f):
        for _ in range(shapes):
            x0, y0 = rng.integers(0, size[0] * f), rng.integers(0, size[1] * f)
            w, h = rng.integers(20 * f, size[0] * f // 3), rng.integers(20 * f, size[1] * f // 3)
            colour = palette[int(rng.integers(1, colours))]
            kind = int(rng.integers(0, 3))
            if kind == 0:
                d.ellipse([x0, y0, x0 + w, y0 + h], fill=colour)
            elif kind == 1:
                points = [(int(x0 + rng.integers(-w, w)), int(y0 + rng.integers(-h, h)))
                          for _ in range(3 + int(rng.integers(0, 3)))]
                d.polygon(points, fill=colour)
            else:
                d.rounded_rectangle([x0, y0, x0 + w, y0 + h], radius=8 * f, fill=colour,
                                    outline=palette[int(rng.integers(1, colours))], width=3 * f)
    return np.asarray(supersampled(size, draw, factor, background=palette[0]))


def sprite(seed, side, colours):
    """Pixel art: a left-right symmetric figure of `colours` colours (shades of a few hues,
    dark outline) on a flat background."""
    rng = np.random.default_rng(seed)
    hues = max(1, colours // 8)
    shades = []
    for h in range(hues):
        base = rng.integers(40, 256, 3)
        for k in range(colours // hues):
            shades.append(np.clip(base * (0.35 + 0.65 * k / max(1, colours // hues - 1)), 0, 255))
    shades = np.unique(np.array(shades, np.uint8), axis=0)[:colours - 2]
    out = np.zeros((side, side, 3), np.uint8)
    out[:] = (120, 180, 220)
    half = side // 2
    mask = rng.random((side, half)) < 0.55
    mask = ndimage.binary_closing(ndimage.binary_opening(mask))
    mask[:side // 8], mask[-side // 8:], mask[:, :side // 16] = False, False, False
    shade = ((np.arange(side)[:, None] + rng.integers(0, 3, (side, half))) * len(shades)
             // (side + 3))
    body = np.concatenate([mask, mask[:, ::-1]], axis=1)
    index = np.concatenate([shade, shade[:, ::-1]], axis=1)
    out[body] = shades[index[body]]
    outline = ndimage.binary_dilation(body) & ~body
    out[outline] = (20, 12, 30)
    return out


def icon(seed, side=48, background=(236, 236, 236)):
    """An anti-aliased icon with a soft shadow, drawn with alpha and flattened on a background."""
    from PIL import ImageDraw, ImageFilter
    rng = np.random.default_rng(seed)
    f = 4
    big = Image.new("RGBA", (side * f, side * f), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    shadow = Image.new("RGBA", big.size, (0, 0, 0, 0))
    ImageDraw.Draw(shadow).rounded_rectangle([8 * f, 10 * f, (side - 4) * f, (side - 2) * f],
                                             radius=9 * f, fill=(0, 0, 0, 110))
    big = Image.alpha_composite(big, shadow.filter(ImageFilter.GaussianBlur(3 * f)))
    d = ImageDraw.Draw(big)
    top, bottom = rng.integers(60, 256, 3), rng.integers(0, 160, 3)
    for y in range(4 * f, (side - 6) * f):  # a vertical gradient face
        t = (y - 4 * f) / ((side - 10) * f)
        c = tuple(int(v) for v in top * (1 - t) + bottom * t) + (255,)
        d.line([(5 * f, y), ((side - 7) * f, y)], fill=c)
    face = Image.new("L", big.size, 0)
    ImageDraw.Draw(face).rounded_rectangle([5 * f, 4 * f, (side - 7) * f, (side - 6) * f],
                                           radius=9 * f, fill=255)
    layer = Image.new("RGBA", big.size, (0, 0, 0, 0))
    layer.paste(big, (0, 0), face)
    big = Image.alpha_composite(big.copy(), layer)
    d = ImageDraw.Draw(big)
    d.ellipse([14 * f, 12 * f, (side - 16) * f, (side - 14) * f], fill=(255, 255, 255, 230))
    d.line([(18 * f, 24 * f), (24 * f, 30 * f), (33 * f, 17 * f)], fill=(30, 140, 60, 255),
           width=3 * f)
    small = big.resize((side, side), Image.BOX)
    flat = Image.new("RGBA", small.size, background + (255,))
    return np.asarray(Image.alpha_composite(flat, small).convert("RGB"))


def icon_sheet(seed, count=12, side=48):
    """A sheet of icons, as a toolbar's image list holds them."""
    icons = [icon(seed + k, side) for k in range(count)]
    return np.concatenate([np.concatenate(icons[r * 4:(r + 1) * 4], axis=1)
                           for r in range(count // 4)], axis=0)


def line_diagram(seed, size=(640, 480)):
    """Boxes, arrows and labels in a few colours on white, anti-aliased."""
    from PIL import ImageDraw
    rng = np.random.default_rng(seed)
    inks = [(0, 0, 0), (200, 30, 30), (30, 80, 200), (20, 140, 60)]

    def draw(d, f):
        boxes = []
        for _ in range(8):
            x, y = rng.integers(20, size[0] - 120), rng.integers(20, size[1] - 60)
            boxes.append((x, y))
            d.rectangle([x * f, y * f, (x + 100) * f, (y + 40) * f], outline=inks[0], width=2 * f)
        for a, b in zip(boxes, boxes[1:]):
            ink = inks[int(rng.integers(1, len(inks)))]
            d.line([((a[0] + 50) * f, (a[1] + 40) * f), ((b[0] + 50) * f, b[1] * f)], fill=ink,
                   width=f + f // 2)
            d.ellipse([(b[0] + 46) * f, (b[1] - 4) * f, (b[0] + 54) * f, (b[1] + 4) * f], fill=ink)
    image = supersampled(size, draw)
    from PIL import ImageDraw as D
    text = D.Draw(image)
    for k in range(8):
        text.text((int(rng.integers(10, size[0] - 80)), int(rng.integers(10, size[1] - 20))),
                  f"stage {k}", fill=inks[k % len(inks)])
    return np.asarray(image)


def scanned_text(seed, size=(600, 800)):
    """A page of text, scaled up, blurred and noisy as from a scanner, on tinted paper."""
    from PIL import ImageDraw
    rng = np.random.default_rng(seed)
    page = Image.new("L", (size[0] // 3, size[1] // 3), 255)
    d = ImageDraw.Draw(page)
    words = ["quantize", "palette", "colour", "page", "scan", "line", "index", "the", "of", "a"]
    for row in range(4, size[1] // 3 - 12, 11):
        line = " ".join(words[int(i)] for i in rng.integers(0, len(words), 6))
        d.text((8, row), line, fill=0)
    grey = np.asarray(page.resize(size, Image.BICUBIC), np.float64)
    grey = ndimage.gaussian_filter(grey, 0.8) + rng.normal(0, 4, grey.shape)
    paper = np.array([250, 244, 228], np.float64)
    ink = np.array([40, 38, 60], np.float64)
    t = np.clip(grey / 255.0, 0, 1)[..., None]
    return np.clip(ink + (paper - ink) * t, 0, 255).astype(np.uint8)


def gradient(kind, size=(512, 384)):
    y, x = np.mgrid[0:size[1], 0:size[0]].astype(np.float64)
    if kind == "linear":
        t = x / (size[0] - 1)
        a, b = np.array([20, 60, 160]), np.array([250, 200, 40])
        return (a + (b - a) * t[..., None]).astype(np.uint8)
    r = np.hypot(x - size[0] / 2, y - size[1] / 2) / np.hypot(size[0] / 2, size[1] / 2)
    out = np.stack([255 * (1 - r), 120 + 100 * np.sin(6 * r), 255 * r * r], axis=-1)
    return np.clip(out, 0, 255).astype(np.uint8)


def load_graphics():
    images = {}
    if os.path.isdir(CORPUS):
        for name in CORPUS_ART:
            path = os.path.join(CORPUS, name)
            if os.path.exists(path):
                images[name.replace("/", ":").split(".")[0]] = np.asarray(
                    Image.open(path).convert("RGB"))
    else:
        print(f"note: the shared corpus is absent ({CORPUS}); its art is left out",
              file=sys.stderr)
    for name in ("logo.png", "green_palette.png"):
        image = Image.open(os.path.join(SKIMAGE_DATA, name))
        if image.mode in ("RGBA", "LA", "P"):
            image = image.convert("RGBA")
            flat = Image.new("RGBA", image.size, (255, 255, 255, 255))
            image = Image.alpha_composite(flat, image)
        images[name.split(".")[0]] = np.asarray(image.convert("RGB"))
    images["gradient-linear"] = gradient("linear")
    images["gradient-radial"] = gradient("radial")
    for seed in (1, 2, 3):
        images[f"flat-shapes-{seed}"] = flat_illustration(seed)
    images["flat-shapes-many"] = flat_illustration(7, shapes=40, colours=24)
    images["flat-poster"] = flat_illustration(8, (800, 600), shapes=20, colours=12, factor=8)
    for side, colours, seed in ((32, 16, 11), (32, 32, 12), (64, 32, 13), (64, 64, 14)):
        images[f"sprite-{side}-{colours}"] = sprite(seed, side, colours)
    images["icons"] = icon_sheet(21)
    images["diagram"] = line_diagram(31)
    images["scanned-text"] = scanned_text(41)
    return images


def distinct(image):
    flat = image.reshape(-1, 3).astype(np.uint32)
    return len(np.unique((flat[:, 0] << 16) | (flat[:, 1] << 8) | flat[:, 2]))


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
        seconds = timed([CONVERT, self.path(name) + ".png", "-dither",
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


def graphics(ws, images, runs):
    """PSNR at 256 and 16 colours on the graphics set, with times (milliseconds; ours is the
    quantizer alone, the peers whole processes)."""
    print("\nGraphics: RGB PSNR (dB), no dithering; inf = exact; differences are ours minus the"
          " peer")
    print(f"{'image':22} {'size':>9} {'colours':>7} {'N':>3} {'ours':>7} {'pngq':>7} {'IM':>7}"
          f" {'-pngq':>6} {'-IM':>6} {'ours ms':>8} {'pngq ms':>8} {'IM ms':>7}")
    behind = []
    for colours in (256, 16):
        for name, image in images.items():
            ours_image, ours_s = ws.ours(name, colours, False, 8, runs)
            pq_image, pq_s = ws.pngquant(name, colours, runs)
            im_image, im_s = ws.imagemagick(name, colours, False, runs)
            ours, pq, im = (psnr(image, x) for x in (ours_image, pq_image, im_image))
            diff = lambda a, b: "     =" if a == b else f"{a - b:+6.2f}"
            size = f"{image.shape[1]}x{image.shape[0]}"
            print(f"{name:22} {size:>9} {distinct(image):7} {colours:>3} {ours:7.2f} {pq:7.2f}"
                  f" {im:7.2f} {diff(ours, pq)} {diff(ours, im)} {ours_s * 1e3:8.2f}"
                  f" {pq_s * 1e3:8.1f} {im_s * 1e3:7.1f}")
            if ours < pq:
                behind.append(f"{name} at {colours} ({ours - pq:+.2f} dB)")
    print("at or above pngquant on every graphics case:" +
          (" yes" if not behind else " NO: " + ", ".join(behind)))


TIME_SIDES = (32, 64, 128, 256, 512, 1024, 2048, 4096)


def times(ws, photos, runs, sides=TIME_SIDES):
    """The quantizer alone (median of `runs` in one process) on the mosaic scaled to each size,
    against pngquant as a whole process; effort 8, no dithering. Then the PSNR of the same
    runs, so that a change of speed at one size shows what it does to the quality there."""
    print(f"\nTimes (ms): the mosaic scaled to N x N, effort 8, no dithering, median of {runs}")
    print(f"{'side':>5} {'colours':>8} {'ours 256':>9} {'ours 16':>8} {'ours 2':>7}"
          f" {'pngq 256':>9} {'pngq 16':>8}")
    mosaic_image = Image.fromarray(photos["mosaic"])
    quality = []
    for side in sides:
        name = f"time{side}"
        image = mosaic_image if side == MOSAIC_SIDE else \
            mosaic_image.resize((side, side), Image.BICUBIC)
        image.save(ws.path(name) + ".png")
        image.save(ws.path(name) + ".ppm")
        # Ours and pngquant take turns, round by round; ours is the median of its process's
        # runs (more of them for the small sides), the rounds' median of those.
        ours_runs = runs * (5 if side <= 256 else 1)
        ours = [[] for _ in range(3)]
        pq = [[] for _ in range(2)]
        ours_out, pq_out = [None] * 3, [None] * 2
        for _ in range(runs if side <= 1024 else max(1, runs // 2)):
            for k, c in enumerate((256, 16, 2)):
                ours_out[k], seconds = ws.ours(name, c, False, 8, ours_runs)
                ours[k].append(seconds)
            for k, c in enumerate((256, 16)):
                pq_out[k], seconds = ws.pngquant(name, c)
                pq[k].append(seconds)
        ours = [statistics.median(t) for t in ours]
        pq = [statistics.median(t) for t in pq]
        print(f"{side:5} {distinct(np.asarray(image)):8} {ours[0] * 1e3:9.2f} {ours[1] * 1e3:8.2f}"
              f" {ours[2] * 1e3:7.2f} {pq[0] * 1e3:9.1f} {pq[1] * 1e3:8.1f}")
        original = np.asarray(image)
        quality.append((side, [psnr(original, x) for x in ours_out],
                        [psnr(original, x) for x in pq_out]))
    print("\nPSNR (dB) of the same runs")
    print(f"{'side':>5} {'ours 256':>9} {'ours 16':>8} {'ours 2':>7} {'pngq 256':>9} {'pngq 16':>8}")
    for side, o, q in quality:
        print(f"{side:5} {o[0]:9.2f} {o[1]:8.2f} {o[2]:7.2f} {q[0]:9.2f} {q[1]:8.2f}")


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
    parser.add_argument("--only", default="photos,graphics,times,speed",
                        help="comma-separated parts: photos, graphics, times, speed")
    parser.add_argument("--sides", default=",".join(str(s) for s in TIME_SIDES),
                        help="comma-separated sides of the time table")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    if args.skip_speed:
        parts.discard("speed")

    photos = load_photos()
    photos["mosaic"] = mosaic(photos)
    with tempfile.TemporaryDirectory() as temp:
        root = args.keep or temp
        os.makedirs(root, exist_ok=True)
        ws = Workspace(root, os.path.abspath(args.harness))
        for name, image in photos.items():
            Image.fromarray(image).save(ws.path(name) + ".png")
            Image.fromarray(image).save(ws.path(name) + ".ppm")
        if "photos" in parts:
            quality(ws, photos)
        if "graphics" in parts:
            art = load_graphics()
            for name, image in art.items():
                Image.fromarray(image).save(ws.path(name) + ".png")
                Image.fromarray(image).save(ws.path(name) + ".ppm")
            graphics(ws, art, max(1, args.runs // 2))
        if "times" in parts:
            times(ws, photos, args.runs, [int(v) for v in args.sides.split(",")])
        if "speed" in parts:
            speed(ws, args.runs)


if __name__ == "__main__":
    main()
