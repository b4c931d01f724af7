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
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from pixbuf_support import BIN_DIR, GdkPixbuf, GLib, say  # noqa: E402
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    from screen_picture import HEIGHT, WIDTH, expected_pixel, show_in_xvfb, watch  # noqa: E402
except (ImportError, ValueError) as e:  # GObject introspection or Pillow missing
    print("skipped: %s (Debian: python3-gi, gir1.2-gdkpixbuf-2.0, python3-pil)" % e)
    sys.exit(77)


def picture():
    data = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            data += bytes(expected_pixel(x, y))
    return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(data)), GdkPixbuf.Colorspace.RGB,
                                           False, 8, WIDTH, HEIGHT, WIDTH * 3)


@unittest.skipUnless(shutil.which("eog") and shutil.which("xvfb-run") and shutil.which("import"),
                     "eog, xvfb-run or ImageMagick's import is not installed")
class Viewer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def show(self, path):
        """Runs the viewer on `path` in a fresh virtual display, twice at most."""
        shown, out = show_in_xvfb(os.path.abspath(__file__), path, self.tmp, 120)
        if not shown:
            self.fail("the viewer did not show %s: %s" % (path, out))
        return out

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
        sys.exit(watch(["eog", "--new-instance", sys.argv[2]], sys.argv[3]))
    unittest.main(verbosity=2)
