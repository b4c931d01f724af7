#!/usr/bin/python3
"""GdkPixbuf, as applications use it through GObject introspection, on PCX and DCX files: the
formats it lists, every corpus file by name and through a PixbufLoader fed in chunks, hostile
files, scaled loads, gdk-pixbuf-thumbnailer, and saving at every depth read back by the
module, by the loader and by Pillow."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from pixbuf_support import (BIN_DIR, CORPUS_DIR, GdkPixbuf, GLib, bgrx_to_rgb,  # noqa: E402
                                corpus_files, load_in_chunks, module_image, pixbuf_rgb, say)
    from gi.repository import Gio  # noqa: E402
    from PIL import Image  # noqa: E402
except (ImportError, ValueError) as e:  # GObject introspection or Pillow missing
    print("skipped: %s (Debian: python3-gi, gir1.2-gdkpixbuf-2.0, python3-pil)" % e)
    sys.exit(77)

MIME_TYPES = {"image/vnd.zbrush.pcx", "image/x-pcx", "image/x-dcx"}


def gradient(width, height, alpha=False):
    """A picture with smooth ramps and a few hard edges."""
    n = 4 if alpha else 3
    data = bytearray(width * height * n)
    for y in range(height):
        for x in range(width):
            i = (y * width + x) * n
            data[i] = (x * 255) // max(width - 1, 1)
            data[i + 1] = (y * 255) // max(height - 1, 1)
            data[i + 2] = 200 if (x // 8 + y // 8) % 2 else 30
            if alpha:
                data[i + 3] = (0, 128, 255)[x % 3]
    return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(data)), GdkPixbuf.Colorspace.RGB,
                                           alpha, 8, width, height, width * n)


def pcx_8bit_4planes(width, height, planes):
    """A PCX file of 8 bits in 4 planes; planes(x, y) gives the four plane bytes of a pixel."""
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 8])
    header[8:10] = (width - 1).to_bytes(2, "little")
    header[10:12] = (height - 1).to_bytes(2, "little")
    header[12:16] = (72).to_bytes(2, "little") * 2
    header[65] = 4
    header[66:68] = width.to_bytes(2, "little")
    data = bytearray()
    for y in range(height):
        line = [planes(x, y)[p] for p in range(4) for x in range(width)]
        for b in line:
            data += bytes([0xC1, b]) if b >= 0xC0 else bytes([b])
    return bytes(header + data)


class Registration(unittest.TestCase):
    def test_pcx_is_listed_with_its_types_and_is_writable(self):
        formats = {f.get_name(): f for f in GdkPixbuf.Pixbuf.get_formats()}
        self.assertIn("pcx", formats)
        f = formats["pcx"]
        self.assertEqual(set(f.get_mime_types()), MIME_TYPES)
        self.assertEqual(set(f.get_extensions()), {"pcx", "pcc", "dcx"})
        self.assertTrue(f.is_writable())
        for key in ("bits", "grey", "dither", "x-dpi", "y-dpi"):
            self.assertTrue(f.is_save_option_supported(key), key)
        self.assertFalse(f.is_save_option_supported("quality"))


class Corpus(unittest.TestCase):
    def test_every_corpus_file_gives_the_modules_pixels(self):
        files = corpus_files()
        if files is None:
            self.skipTest("no corpus at %s: set PCX_CORPUS_DIR to a folder of PCX/DCX files with a "
                          "MANIFEST.tsv to run this test" % CORPUS_DIR)
        say("%-60s %-11s %-7s %s" % ("file", "size", "by name", "chunks 1/7/4096 (equal)"))
        decodable = equal = unnamed = 0
        for path in files:
            rel = os.path.relpath(path, CORPUS_DIR)
            with self.subTest(rel):
                ref = module_image(path)
                with open(path, "rb") as f:
                    data = f.read()
                expected = None if ref is None else (ref[0], ref[1], bgrx_to_rgb(ref[2]))
                results = []
                fmt = GdkPixbuf.Pixbuf.get_file_info(path)[0]
                ours = fmt is not None and fmt.get_name() == "pcx"
                if ours:
                    results.append(("name", self.outcome(lambda: GdkPixbuf.Pixbuf.new_from_file(path))))
                else:
                    unnamed += 1
                for chunk in (1, 7, 4096):
                    results.append((str(chunk),
                                    self.outcome(lambda c=chunk: load_in_chunks(data, c, "pcx"))))
                same = all(r == expected for _, r in results)
                if expected is not None:
                    decodable += 1
                    equal += same
                size = "-" if expected is None else "%dx%d" % expected[:2]
                say("%-60s %-11s %-7s %s" % (rel[:60], size,
                                             "yes" if ours else "n/a",
                                             "equal" if same else "DIFFERENT"))
                self.assertTrue(same, [k for k, r in results if r != expected])
        say("%d files, %d decodable by the module, %d of them with equal pixels through "
            "GdkPixbuf; %d not identified by get_file_info (no extension or no valid header), loaded by type"
            % (len(files), decodable, equal, unnamed))

    @staticmethod
    def outcome(load):
        """(width, height, rgb) of a load, or None when it raised GLib.Error."""
        try:
            p = load()
        except GLib.Error as e:
            assert e.domain == "gdk-pixbuf-error-quark" or e.message, e
            return None
        return p.get_width(), p.get_height(), pixbuf_rgb(p)


class Hostile(unittest.TestCase):
    def test_hostile_files_give_an_image_or_a_glib_error(self):
        tmp = tempfile.mkdtemp()
        try:
            subprocess.run([os.path.join(BIN_DIR, "pixbuf_host_tests"), "--write-cases", tmp],
                           check=True, timeout=60)
            cases = []
            with open(os.path.join(tmp, "cases.tsv")) as f:
                for line in f:
                    name, kind, w, h = line.rstrip("\n").split("\t")
                    cases.append((os.path.join(tmp, name), kind == "image", int(w), int(h)))
            crashers = os.path.join(os.path.dirname(__file__), "..", "hostile", "crashers")
            for root, _, names in os.walk(crashers):
                cases += [(os.path.join(root, n), None, 0, 0) for n in names]
            errors = 0
            for path, image, w, h in cases:
                with self.subTest(os.path.basename(path)):
                    with open(path, "rb") as f:
                        data = f.read()
                    for load in (lambda: GdkPixbuf.Pixbuf.new_from_file(path),
                                 lambda: load_in_chunks(data, 7, "pcx"),
                                 lambda: load_in_chunks(data, 1, "pcx")):
                        try:
                            p = load()
                            got = (p.get_width(), p.get_height())
                        except GLib.Error as e:
                            self.assertTrue(e.message)
                            errors += 1
                            got = None
                        if image is not None:
                            self.assertEqual(got, (w, h) if image else None)
            say("hostile: %d files, %d loads ended in GLib.Error, none crashed"
                % (len(cases), errors))
        finally:
            shutil.rmtree(tmp)


    def test_a_small_file_claiming_a_huge_image_is_refused_before_allocating(self):
        header = bytearray(128)
        header[0:4] = bytes([10, 5, 1, 8])
        header[8:12] = bytes([0xFF, 0xFF, 0xFF, 0xFF])  # 65,536 x 65,536 pixels
        header[65], header[66:68] = 3, bytes([0xFF, 0xFF])
        data = bytes(header) + bytes(100)
        with tempfile.NamedTemporaryFile(suffix=".pcx") as f:
            f.write(data)
            f.flush()
            for load in (lambda: GdkPixbuf.Pixbuf.new_from_file(f.name),
                         lambda: load_in_chunks(data, 7, "pcx")):
                with self.assertRaises(GLib.Error) as e:
                    load()
                self.assertEqual(e.exception.code, GdkPixbuf.PixbufError.INSUFFICIENT_MEMORY)
                self.assertIn("too large", e.exception.message)


class Fixtures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def saved(self, pixbuf, name, **options):
        path = self.path(name)
        pixbuf.savev(path, "pcx", list(options), [str(v) for v in options.values()])
        return path


class Options(Fixtures):
    def test_resolution_and_pages_become_options(self):
        a = self.saved(gradient(40, 30), "a.pcx", **{"x-dpi": 300, "y-dpi": 150})
        p = GdkPixbuf.Pixbuf.new_from_file(a)
        self.assertEqual((p.get_option("x-dpi"), p.get_option("y-dpi")), ("300", "150"))
        self.assertIsNone(p.get_option("pages"))
        b = self.saved(gradient(20, 10), "b.pcx")
        dcx = self.path("two.dcx")
        subprocess.run([os.path.join(BIN_DIR, "pcxtool"), "convert", "-q", a, b, "-o", dcx],
                       check=True, timeout=60)
        with open(dcx, "rb") as f:
            data = f.read()
        for load in (lambda: GdkPixbuf.Pixbuf.new_from_file(dcx), lambda: load_in_chunks(data, 7)):
            p = load()
            self.assertEqual(p.get_option("pages"), "2")
            self.assertEqual((p.get_width(), p.get_height()), (40, 30))
            self.assertEqual(pixbuf_rgb(p), bgrx_to_rgb(module_image(dcx)[2]))

    def test_alpha_from_the_fourth_plane(self):
        def planes(x, y):
            return (x * 20, y * 30, 99, (x * 37 + y * 11) % 256)
        path = self.path("rgba.pcx")
        with open(path, "wb") as f:
            f.write(pcx_8bit_4planes(7, 5, planes))
        w, h, bgrx = module_image(path)
        if not any(bgrx[3::4]):
            p = GdkPixbuf.Pixbuf.new_from_file(path)
            self.assertFalse(p.get_has_alpha())
            self.skipTest("the module gives no fourth plane for 8 bits in 4 planes: alpha not tested")
        p = GdkPixbuf.Pixbuf.new_from_file(path)
        self.assertTrue(p.get_has_alpha())
        data = p.read_pixel_bytes().get_data()
        expected = bytearray()
        for y in range(h):
            for x in range(w):
                i = (y * w + x) * 4
                expected += bytes([bgrx[i + 2], bgrx[i + 1], bgrx[i], bgrx[i + 3]])
        got = b"".join(data[y * p.get_rowstride():y * p.get_rowstride() + w * 4] for y in range(h))
        self.assertEqual(got, bytes(expected))

    def test_scaled_loads_and_the_thumbnailer(self):
        src = self.saved(gradient(320, 200), "big.pcx")
        full = GdkPixbuf.Pixbuf.new_from_file(src)
        for w, h, keep, size in ((64, 64, True, (64, 40)), (100, -1, True, (100, 62)),
                                 (50, 70, False, (50, 70))):
            p = GdkPixbuf.Pixbuf.new_from_file_at_scale(src, w, h, keep)
            self.assertEqual((p.get_width(), p.get_height()), size)
            ref = full.scale_simple(size[0], size[1], GdkPixbuf.InterpType.BILINEAR)
            self.assertEqual(pixbuf_rgb(p), pixbuf_rgb(ref))
        info = GdkPixbuf.Pixbuf.get_file_info(src)
        self.assertEqual((info[0].get_name(), info[1], info[2]), ("pcx", 320, 200))

        thumb = self.path("thumb.png")
        subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "128", src, thumb], check=True,
                       timeout=60)
        t = Image.open(thumb).convert("RGB")
        self.assertEqual(t.size, (128, 80))
        ref = full.scale_simple(128, 80, GdkPixbuf.InterpType.BILINEAR)
        diff = [abs(a - b) for a, b in zip(t.tobytes(), pixbuf_rgb(ref))]
        self.assertLess(sum(diff) / len(diff), 2.0)
        self.assertLess(max(diff), 48)
        say("thumbnail: 320x200 PCX -> %dx%d PNG, mean difference %.2f from the scaled image"
            % (t.size[0], t.size[1], sum(diff) / len(diff)))


class Saving(Fixtures):
    def test_every_depth_round_trips_through_the_module_the_loader_and_pillow(self):
        src = gradient(61, 37)
        src_rgb = pixbuf_rgb(src)
        for bits in (1, 4, 8, 24):
            for grey, dither in (("no", "yes"), ("yes", "yes"), ("no", "no")):
                with self.subTest(bits=bits, grey=grey, dither=dither):
                    path = self.saved(src, "d%d%s%s.pcx" % (bits, grey, dither), bits=bits,
                                      grey=grey, dither=dither)
                    w, h, bgrx = module_image(path)
                    module_rgb = bgrx_to_rgb(bgrx)
                    self.assertEqual((w, h), (61, 37))
                    self.assertEqual(pixbuf_rgb(GdkPixbuf.Pixbuf.new_from_file(path)), module_rgb)
                    with Image.open(path) as im:
                        self.assertEqual(im.convert("RGB").tobytes(), module_rgb)
                    colours = {module_rgb[i:i + 3] for i in range(0, len(module_rgb), 3)}
                    if grey == "yes":
                        self.assertTrue(all(c[0] == c[1] == c[2] for c in colours))
                    if bits == 24 and grey == "no":
                        self.assertEqual(module_rgb, src_rgb)
                    elif bits == 24:
                        want = bytearray()
                        for i in range(0, len(src_rgb), 3):
                            q = sum(src_rgb[i:i + 3]) // 3
                            want += bytes([q, q, q])
                        self.assertEqual(module_rgb, bytes(want))
                    else:
                        self.assertLessEqual(len(colours), 1 << bits)
                        self.assertGreater(len(colours), 1)
                    with open(path, "rb") as f:
                        on_disk = f.read()
                    ok, buffer = src.save_to_bufferv("pcx", ["bits", "grey", "dither"],
                                                     [str(bits), grey, dither])
                    self.assertTrue(ok)
                    self.assertEqual(buffer, on_disk)

    def test_alpha_is_flattened_on_white(self):
        src = gradient(9, 4, alpha=True)
        path = self.saved(src, "alpha.pcx", bits=24)
        got = bgrx_to_rgb(module_image(path)[2])
        data = src.read_pixel_bytes().get_data()
        for i in range(9 * 4):
            a = data[i * 4 + 3]
            want = bytes((c * a + 255 * (255 - a) + 127) // 255 for c in data[i * 4:i * 4 + 3])
            self.assertEqual(got[i * 3:i * 3 + 3], want, i)

    def test_resolution_is_stored(self):
        path = self.saved(gradient(8, 8), "dpi.pcx", **{"x-dpi": 300, "y-dpi": 150})
        with Image.open(path) as im:
            self.assertEqual(im.info.get("dpi"), (300, 150))

    def test_what_a_failed_save_loses(self):
        """A refused save through a buffer, a callback or a stream writes nothing, so the safe
        form (buffer, temporary file, rename) keeps the existing file; through a file name
        gdk-pixbuf has already cut the file and then deletes the name, as the README says."""
        src = gradient(8, 8)
        for key, value in (("bits", "3"), ("grey", "maybe"), ("x-dpi", "0")):
            with self.subTest(key=key, value=value):
                target = self.path("photo.pcx")
                original = b"the picture before the save"
                with open(target, "wb") as f:
                    f.write(original)

                def safe_save():
                    ok, data = src.save_to_bufferv("pcx", [key], [value])
                    with open(target + ".part", "wb") as f:
                        f.write(data)
                    os.replace(target + ".part", target)

                written = []

                def to_callback():
                    src.save_to_callbackv(lambda buf, _data: written.append(buf) or True,
                                          None, "pcx", [key], [value])

                def to_stream():
                    stream = Gio.MemoryOutputStream.new_resizable()
                    try:
                        src.save_to_streamv(stream, "pcx", [key], [value], None)
                    finally:
                        stream.close(None)
                        written.append(stream.steal_as_bytes().get_data())

                for save in (safe_save, to_callback, to_stream):
                    with self.assertRaises(GLib.Error) as e:
                        save()
                    self.assertEqual(e.exception.code, GdkPixbuf.PixbufError.BAD_OPTION)
                self.assertEqual([w for w in written if w], [])
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), original)
                self.assertFalse(os.path.exists(target + ".part"))

                # By name: the file is gone.
                with self.assertRaises(GLib.Error):
                    src.savev(target, "pcx", [key], [value])
                self.assertFalse(os.path.exists(target))

                # Through a symbolic link: the link is gone, the file it named left empty.
                real = self.path("real.pcx")
                with open(real, "wb") as f:
                    f.write(original)
                link = self.path("link.pcx")
                os.symlink(real, link)
                with self.assertRaises(GLib.Error):
                    src.savev(link, "pcx", [key], [value])
                self.assertFalse(os.path.lexists(link))
                self.assertEqual(os.path.getsize(real), 0)
                os.unlink(real)

        # A device that is always full, as /dev/full: a refused save and a save whose write
        # fails in the saver both remove the node. (A file small enough to sit in the stream's
        # buffer fails only when gdk-pixbuf closes it, which it reports without deleting.)
        node = self.path("full")
        for pixbuf, keys, values in ((src, ["bits"], ["3"]), (gradient(300, 300), [], [])):
            try:
                os.mknod(node, stat.S_IFCHR | 0o600, os.makedev(1, 7))
            except OSError as e:
                say("no device node made here (%s): the full-disk case is not tested"
                    % e.strerror)
                break
            with self.assertRaises(GLib.Error):
                pixbuf.savev(node, "pcx", keys, values)
            self.assertFalse(os.path.lexists(node))

        # The safe form replaces the file when the save succeeds.
        target = self.path("photo.pcx")
        ok, data = src.save_to_bufferv("pcx", ["bits"], ["8"])
        with open(target + ".part", "wb") as f:
            f.write(data)
        os.replace(target + ".part", target)
        self.assertEqual(GdkPixbuf.Pixbuf.new_from_file(target).get_width(), 8)

    def test_bad_options_fail_and_leave_no_file(self):
        for key, value in (("bits", "7"), ("bits", "eight"), ("grey", "maybe"),
                           ("x-dpi", "0"), ("y-dpi", "70000")):
            with self.subTest(key=key, value=value):
                path = self.path("bad.pcx")
                with self.assertRaises(GLib.Error) as e:
                    gradient(8, 8).savev(path, "pcx", [key], [value])
                self.assertEqual(e.exception.code, GdkPixbuf.PixbufError.BAD_OPTION)
                self.assertFalse(os.path.exists(path))


def pcx_page(width, height, depth, seed):
    """A PCX image of 24 bits (3 planes), 256 colours (without its palette) or 1 bit."""
    planes = 3 if depth == 24 else 1
    line = (width + 7) // 8 if depth == 1 else width
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 1 if depth == 1 else 8])
    header[8:10] = (width - 1).to_bytes(2, "little")
    header[10:12] = (height - 1).to_bytes(2, "little")
    header[12:16] = (72).to_bytes(2, "little") * 2
    header[65] = planes
    header[66:68] = line.to_bytes(2, "little")
    data = bytearray()
    for y in range(height):
        for p in range(planes):
            for x in range(line):
                b = (x * 7 + y * 13 + p * 50 + seed) % 256
                data += bytes([0xC1, b]) if b >= 0xC0 else bytes([b])
    return bytes(header + data)


def palette(seed):
    return bytes([12]) + bytes((i * 3 + seed) % 256 for i in range(768))


GIB = 1 << 30


def padded_dcx(path, kind, size=GIB):
    """A DCX file of `size` bytes whose first page is 64 x 64, written sparse: the padding is a
    hole."""
    with open(path, "wb") as f:
        if kind in ("24-bit page, padded", "1-bit page, padded"):
            f.write(b"\xb1\x68\xde\x3a" + (12).to_bytes(4, "little") + bytes(4))
            f.write(pcx_page(64, 64, 24 if kind.startswith("24") else 1, 1))
            f.truncate(size)
        elif kind == "256-colour page, padded, its palette at the end":
            f.write(b"\xb1\x68\xde\x3a" + (12).to_bytes(4, "little") + bytes(4))
            f.write(pcx_page(64, 64, 8, 2))
            f.seek(size - 769)
            f.write(palette(3))
        else:  # a second page `size` bytes in
            depth = 8 if kind.startswith("256") else 24
            f.write(b"\xb1\x68\xde\x3a" + (16).to_bytes(4, "little") +
                    size.to_bytes(4, "little") + bytes(4))
            f.write(pcx_page(64, 64, depth, 4))
            if depth == 8:
                f.seek(size - 769)
                f.write(palette(6))
            f.seek(size)
            f.write(pcx_page(8, 8, 24, 5))


def memfd_bytes(name):
    """Memory held by this process's memory files of that name."""
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if ("memfd:" + name) in os.readlink("/proc/self/fd/" + fd):
                held += os.stat("/proc/self/fd/" + fd).st_blocks * 512
        except OSError:
            pass
    return held


class LargeFirstPageStream(Fixtures):
    """A file much larger than its first page costs no more than that page: the loader keeps
    the bytes of the first image and the stream's last bytes, and lets the rest go by."""
    KINDS = ("24-bit page, padded", "1-bit page, padded",
             "256-colour page, padded, its palette at the end",
             "24-bit page, a second page after the padding")

    def test_a_padded_dcx_costs_its_first_page(self):
        say("%-56s %-14s %s" % ("DCX, first page 64x64", "memory file", "pixels"))
        # A first page of 256 colours that is not the last has its palette before the next
        # page, which may be anywhere: such a stream is kept whole (here 8 MiB).
        cases = [(kind, GIB, 1 << 20) for kind in self.KINDS]
        cases.append(("256-colour page, its palette before the second page", 8 << 20, 9 << 20))
        for kind, size, most in cases:
            with self.subTest(kind):
                path = self.path("padded.dcx")
                padded_dcx(path, kind, size)
                ref = module_image(path)
                loader = GdkPixbuf.PixbufLoader.new_with_type("pcx")
                held = 0
                with open(path, "rb") as f:
                    while True:
                        chunk = f.read(4 << 20)
                        if not chunk:
                            break
                        loader.write(chunk)
                        held = max(held, memfd_bytes("pcx-image"))
                loader.close()
                p = loader.get_pixbuf()
                self.assertEqual((p.get_width(), p.get_height()), (64, 64))
                self.assertEqual(pixbuf_rgb(p), bgrx_to_rgb(ref[2]))
                say("%-56s %-14s %s" % ("%s (%d MiB)" % (kind, size >> 20), "%d KiB" % (held >> 10),
                                        "equal"))
                self.assertLess(held, most)
                os.unlink(path)

    def test_the_thumbnailer_under_an_address_space_limit(self):
        prlimit = shutil.which("prlimit")
        small = self.saved(gradient(64, 64), "small.pcx")
        limit = "--as=%d" % (256 << 20)
        probe = None if prlimit is None else subprocess.run(
            [prlimit, limit, "gdk-pixbuf-thumbnailer", "-s", "32", small, self.path("t.png")],
            capture_output=True, timeout=60)
        if probe is None or probe.returncode != 0:
            self.skipTest("gdk-pixbuf-thumbnailer cannot run under prlimit %s here (no prlimit, "
                          "or a sanitizer runtime): the limit is not tested" % limit)
        for kind in self.KINDS:
            with self.subTest(kind):
                path = self.path("padded.dcx")
                padded_dcx(path, kind)
                thumb = self.path("thumb.png")
                r = subprocess.run([prlimit, limit, "gdk-pixbuf-thumbnailer", "-s", "32", path,
                                    thumb], capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                with Image.open(thumb) as t:
                    self.assertEqual(t.size, (32, 32))
                os.unlink(path)
                os.unlink(thumb)


if __name__ == "__main__":
    unittest.main(verbosity=2)
