#!/usr/bin/python3
"""A Qt image viewer (Gwenview, which reads images through QImageReader) under Xvfb opens a PCX
and a DCX file through the built Qt 5 plugin; a screenshot must show the picture at 100 %: the
crop where it lies equals its pixels.

Run by CTest with QT_PLUGIN_PATH naming the build's Qt 5 plugin folder, PCX_BIN_DIR and
PCX_MIME_XML. Inside the virtual display the script runs itself with --inside FILE SHOT."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from PIL import Image
except ImportError as e:
    print("skipped: %s (Debian: python3-pil)" % e)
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
    im = Image.new("RGB", (WIDTH, HEIGHT))
    im.putdata([expected_pixel(x, y) for y in range(HEIGHT) for x in range(WIDTH)])
    return im


def find_picture(shot):
    """The share of the picture's pixels shown exactly, at the place where the top-left red
    quadrant begins."""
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


def inside(path, shot_path, seconds=40):
    """Starts the viewer on `path` in the current display; 0 once a screenshot shows the
    picture, 1 when none did in time."""
    viewer = subprocess.Popen(["gwenview", path], stdout=subprocess.DEVNULL,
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


@unittest.skipUnless(shutil.which("gwenview") and shutil.which("xvfb-run") and
                     shutil.which("import") and shutil.which("update-mime-database"),
                     "gwenview, xvfb-run, ImageMagick's import or update-mime-database is "
                     "not installed")
class Viewer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        # A home of its own (no settings, no first-run state) and a MIME database that knows
        # DCX files.
        self.env = dict(os.environ, HOME=self.tmp, XDG_CONFIG_HOME=os.path.join(self.tmp, "config"),
                        XDG_RUNTIME_DIR=self.tmp, QT_QPA_PLATFORM="xcb")
        mime = os.path.join(self.tmp, "share", "mime")
        os.makedirs(os.path.join(mime, "packages"))
        shutil.copy(os.environ["PCX_MIME_XML"], os.path.join(mime, "packages"))
        subprocess.run(["update-mime-database", mime], check=True, capture_output=True)
        self.env["XDG_DATA_DIRS"] = os.path.join(self.tmp, "share") + ":/usr/local/share:/usr/share"
        self.env.pop("QT_QPA_PLATFORM_PLUGIN_PATH", None)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def show(self, path):
        """Runs the viewer on `path` in a fresh virtual display, twice at most."""
        for attempt in range(2):
            shot = os.path.join(self.tmp, "shot%d.png" % attempt)
            r = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 800x600x24",
                                sys.executable, os.path.abspath(__file__), "--inside", path, shot],
                               capture_output=True, text=True, timeout=150, env=self.env)
            if r.returncode == 0:
                return r.stdout.strip()
        self.fail("the viewer did not show %s: %s %s" % (path, r.stdout, r.stderr[-2000:]))

    def test_viewer_shows_pcx_and_first_dcx_page(self):
        png = os.path.join(self.tmp, "picture.png")
        picture().save(png)
        grey = os.path.join(self.tmp, "grey.png")
        Image.new("RGB", (64, 64), (128, 128, 128)).save(grey)
        pcxtool = os.path.join(os.environ["PCX_BIN_DIR"], "pcxtool")
        pcx = os.path.join(self.tmp, "picture.pcx")
        dcx = os.path.join(self.tmp, "pages.dcx")
        subprocess.run([pcxtool, "convert", "-q", png, "-o", pcx], check=True, timeout=60)
        subprocess.run([pcxtool, "convert", "-q", png, grey, "-o", dcx], check=True, timeout=60)
        for path in (pcx, dcx):
            with self.subTest(os.path.basename(path)):
                match = self.show(path)
                print("viewer: %s shown, share of pixels equal and place: %s"
                      % (os.path.basename(path), match))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3]))
    unittest.main(verbosity=2)
