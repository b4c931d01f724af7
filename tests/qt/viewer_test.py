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
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
try:
    from PIL import Image
    from screen_picture import HEIGHT, WIDTH, expected_pixel, show_in_xvfb, watch  # noqa: E402
except ImportError as e:
    print("skipped: %s (Debian: python3-pil)" % e)
    sys.exit(77)


def picture():
    im = Image.new("RGB", (WIDTH, HEIGHT))
    im.putdata([expected_pixel(x, y) for y in range(HEIGHT) for x in range(WIDTH)])
    return im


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
        shown, out = show_in_xvfb(os.path.abspath(__file__), path, self.tmp, 150, env=self.env)
        if not shown:
            self.fail("the viewer did not show %s: %s" % (path, out))
        return out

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
        sys.exit(watch(["gwenview", sys.argv[2]], sys.argv[3], seconds=40))
    unittest.main(verbosity=2)
