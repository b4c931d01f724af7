"""What the gdk-pixbuf tests share: the environment CTest sets, the module's own decoding of a
file (through pixbuf_module_dump) and pixbuf pixels as plain bytes."""
import os
import subprocess
import sys
import tempfile

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402,F401

SOURCE_DIR = os.environ.get("PCX_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CORPUS_DIR = os.environ.get("PCX_CORPUS_DIR", os.path.join(SOURCE_DIR, "..", "shared", "corpus"))
BIN_DIR = os.environ["PCX_BIN_DIR"]
MODULE = os.environ["PCXFILTER_MODULE_PATH"]
DUMP = os.path.join(BIN_DIR, "pixbuf_module_dump")

# Files of the corpus that are images for a reader (the rest are reference decodings and notes).
NOT_IMAGES = (".png", ".bmp", ".ppm", ".tsv", ".md")


def corpus_files():
    """Every image file of the corpus, or None when the corpus is absent."""
    if not os.path.isdir(CORPUS_DIR):
        return None
    out = []
    for root, _, names in os.walk(CORPUS_DIR):
        for n in names:
            if not n.lower().endswith(NOT_IMAGES):
                out.append(os.path.join(root, n))
    return sorted(out)


def module_image(path):
    """(width, height, bgrx bytes) of the first image as the module gives it, or None."""
    with tempfile.NamedTemporaryFile(suffix=".raw") as out:
        r = subprocess.run([DUMP, MODULE, path, out.name], capture_output=True, text=True,
                           timeout=60)
        if r.returncode == 1:
            return None
        if r.returncode != 0:
            raise RuntimeError("pixbuf_module_dump failed on %s: %s" % (path, r.stderr))
        w, h = map(int, r.stdout.split())
        with open(out.name, "rb") as f:
            return w, h, f.read()


def bgrx_to_rgb(data):
    out = bytearray(len(data) // 4 * 3)
    out[0::3] = data[2::4]
    out[1::3] = data[1::4]
    out[2::3] = data[0::4]
    return bytes(out)


def pixbuf_rgb(pixbuf):
    """The pixbuf's pixels as packed RGB rows (alpha dropped)."""
    w, h = pixbuf.get_width(), pixbuf.get_height()
    n, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
    data = pixbuf.read_pixel_bytes().get_data()
    out = bytearray()
    for y in range(h):
        row = data[y * stride:y * stride + w * n]
        if n == 3:
            out += row
        else:
            packed = bytearray(w * 3)
            packed[0::3], packed[1::3], packed[2::3] = row[0::n], row[1::n], row[2::n]
            out += packed
    return bytes(out)


def load_in_chunks(data, chunk, type_name=None):
    """A GdkPixbufLoader fed `data` in chunks; returns the pixbuf or raises GLib.Error."""
    loader = GdkPixbuf.PixbufLoader.new_with_type(type_name) if type_name else \
        GdkPixbuf.PixbufLoader()
    try:
        for i in range(0, len(data), chunk):
            loader.write(data[i:i + chunk])
    except GLib.Error:
        try:
            loader.close()
        except GLib.Error:
            pass
        raise
    loader.close()
    pixbuf = loader.get_pixbuf()
    if pixbuf is None:
        raise GLib.Error("loader gave no image")
    return pixbuf


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
