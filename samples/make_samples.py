#!/usr/bin/python3
"""Draws the bundled sample images (run with Debian's /usr/bin/python3, which has Pillow).

sunset.png  320x200 colour, smooth gradients
logo.png    160x120 colour with transparency (the tool flattens it on white)
chart.png   200x150 palette image
scan.png    240x320 grey, a page of "text"
badge.pcx   96x96 8-bit palette PCX, written by Pillow as an independent writer
"""
import math
import os

from PIL import Image, ImageDraw

here = os.path.dirname(os.path.abspath(__file__))


def sunset():
    img = Image.new("RGB", (320, 200))
    px = img.load()
    for y in range(200):
        for x in range(320):
            t = y / 199
            r = int(255 * (1 - t) + 40 * t)
            g = int(120 * (1 - t) + 20 * t + 30 * math.sin(x / 25))
            b = int(60 * (1 - t) + 120 * t)
            d = math.hypot(x - 220, y - 120)
            if d < 40:
                r, g, b = 255, 220 - int(d * 2), 90
            if y > 150:
                w = int(12 * math.sin(x / 9 + y / 3))
                r, g, b = 20 + w, 40 + w, 90 + 2 * w
            px[x, y] = (max(0, min(255, r)), max(0, min(255, g)), max(0, min(255, b)))
    img.save(os.path.join(here, "sunset.png"), optimize=True)


def logo():
    img = Image.new("RGBA", (160, 120), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse((10, 10, 110, 110), fill=(220, 40, 60, 255))
    d.ellipse((50, 10, 150, 110), fill=(40, 90, 220, 160))
    d.rectangle((60, 50, 100, 70), fill=(255, 255, 255, 255))
    img.save(os.path.join(here, "logo.png"), optimize=True)


def chart():
    img = Image.new("P", (200, 150), 0)
    palette = [255, 255, 255, 0, 0, 0, 230, 80, 40, 60, 160, 70, 50, 90, 200, 240, 200, 40]
    img.putpalette(palette + [0] * (768 - len(palette)))
    d = ImageDraw.Draw(img)
    d.line((20, 10, 20, 130), fill=1, width=2)
    d.line((20, 130, 190, 130), fill=1, width=2)
    for i, h in enumerate([60, 95, 40, 110, 75]):
        x = 30 + i * 32
        d.rectangle((x, 130 - h, x + 22, 129), fill=2 + i % 4)
    img.save(os.path.join(here, "chart.png"), optimize=True)


def scan():
    img = Image.new("L", (240, 320), 250)
    d = ImageDraw.Draw(img)
    d.rectangle((20, 20, 220, 44), fill=30)
    y = 60
    n = 0
    while y < 300:
        width = 200 - (n * 37) % 60
        for x in range(20, 20 + width, 9):
            d.rectangle((x, y, x + 6, y + 5), fill=60 + (x * 7 + y) % 50)
        y += 12
        n += 1
    img.save(os.path.join(here, "scan.png"), optimize=True)


def badge():
    img = Image.new("RGB", (96, 96), (250, 250, 245))
    d = ImageDraw.Draw(img)
    for r in range(46, 0, -6):
        c = 40 + r * 4
        d.ellipse((48 - r, 48 - r, 48 + r, 48 + r), fill=(c, 255 - c, 120))
    d.polygon([(48, 20), (56, 42), (78, 42), (60, 56), (68, 78), (48, 64), (28, 78), (36, 56),
               (18, 42), (40, 42)], fill=(250, 210, 40))
    img.quantize(64).save(os.path.join(here, "badge.pcx"))


if __name__ == "__main__":
    sunset()
    logo()
    chart()
    scan()
    badge()
