#!/usr/bin/python3
"""An image viewer (eog) under Xvfb opens a PCX and a DCX file through the loader; a screenshot
of the screen must show the picture at 100 %: the crop where it lies equals its pixels.

Run by CTest with the test loader cache in GDK_PIXBUF_MODULE_FILE. Inside the virtual display
the script runs itself with --inside FILE to start the viewer and take the screenshots."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from pixbuf_support import BIN_DIR, GdkPixbuf, GLib, say  # noqa: E402
    from PIL import Image  # noqa: E402
except (ImportError, ValueError) as e:  # GObject introspection or Pillow missing
    print("skipped: %s (Debian: python3-gi, gir1.2-gdkpixbuf-2.0, python3-pil)" % e)
    sys.exit(77)

WIDTH, HEIGHT = 200, 150
RED = (220, 30, 30)  # the top-left quadrant, solid, to find the picture on the screen


def expected_pixel(x, y):
    if x < WIDTH // 2 and y < HEIGHT // 2:
        return RED
    if y < HEIGHT // 2:
        return (30, 100 + x % 100, 40)  # a ramp across the green quadrant
    if x < WIDTH // 2:
        return (40, 60, 230) if (x // 5 + y // 5) % 2 else (250, 250, 250)  # a checkerboard
    return (240, 220, 20)


def picture():
    data = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            data += bytes(expected_pixel(x, y))
    return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(data)), GdkPixbuf.Colorspace.RGB,
                                           False, 8, WIDTH, HEIGHT, WIDTH * 3)


def find_picture(shot):
    """The crop's match: the share of the picture's pixels shown exactly, at the place where
    the top-left red quadrant begins."""
    w, h = shot.size
    px = shot.load()
    for y in range(h - HEIGHT + 1):
        for x in range(w - WIDTH + 1):
            if px[x, y] == RED and px[x + WIDTH // 2 - 1, y + HEIGHT // 2 - 1] == RED and \
                    (x == 0 or px[x - 1, y] != RED) and (y == 0 or px[x, y - 1] != RED):
                crop = shot.crop((x, y, x + WIDTH, y + HEIGHT)).load()
                same = sum(crop[i, j] == expected_pixel(i, j)
                           for j in range(HEIGHT) for i in range(WIDTH))
                return same / (WIDTH * HEIGHT), (x, y)
    return 0.0, None


def inside(path, shot_path, seconds=30):
    """Starts the viewer on `path` in the current display; returns 0 once a screenshot shows
    the picture, 1 when none did in time."""
    viewer = subprocess.Popen(["eog", "--new-instance", path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    best = (0.0, None)
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(1)
            if subprocess.run(["import", "-window", "root", shot_path],
                              stderr=subprocess.DEVNULL).returncode != 0:
                continue
            with Image.open(shot_path) as im:
                found = find_picture(im.convert("RGB"))
            best = max(best, found, key=lambda f: f[0])
            if found[0] >= 0.999:
                break
    finally:
        viewer.terminate()
        try:
            viewer.wait(10)
        except subprocess.TimeoutExpired:
            viewer.kill()
    print("%.4f %s" % (best[0], best[1]))
    return 0 if best[0] >= 0.999 else 1


@unittest.skipUnless(shutil.which("eog") and shutil.which("xvfb-run") and shutil.which("import"),
                     "eog, xvfb-run or ImageMagick's import is not installed")
class Viewer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def show(self, path):
        """Runs the viewer on `path` in a fresh virtual display, twice at most."""
        for attempt in range(2):
            shot = os.path.join(self.tmp, "shot%d.png" % attempt)
            r = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 800x600x24",
                                sys.executable, os.path.abspath(__file__), "--inside", path, shot],
                               capture_output=True, text=True, timeout=120)
            if r.returncode == 0:
                return r.stdout.strip()
        self.fail("the viewer did not show %s: %s %s" % (path, r.stdout, r.stderr[-2000:]))

    def test_viewer_shows_pcx_and_first_dcx_page(self):
        pcx = os.path.join(self.tmp, "picture.pcx")
        picture().savev(pcx, "pcx", ["bits"], ["24"])
        other = os.path.join(self.tmp, "other.pcx")
        grey = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 64, 64)
        grey.fill(0x808080FF)
        grey.savev(other, "pcx", [], [])
        dcx = os.path.join(self.tmp, "pages.dcx")
        subprocess.run([os.path.join(BIN_DIR, "pcxtool"), "convert", "-q", pcx, other, "-o", dcx],
                       check=True, timeout=60)
        for path in (pcx, dcx):
            with self.subTest(os.path.basename(path)):
                match = self.show(path)
                say("viewer: %s shown, share of pixels equal and place: %s"
                    % (os.path.basename(path), match))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3]))
    unittest.main(verbosity=2)
