"""Writing PCX and DCX files through libpcx: pages from palette indices exactly, or from
pixels through the colour quantizer."""

import ctypes
import io
import os
import stat

import numpy as np

from . import _native as N
from ._reader import check

WHITE = (255, 255, 255)


class IndexedPage:
    """A page of palette indices (height x width, uint8) and its palette (n x 3), written
    exactly: every index and every entry lands in the file unchanged."""

    def __init__(self, indices, palette, dpi=None):
        self.indices = np.ascontiguousarray(indices, dtype=np.uint8)
        self.palette = np.ascontiguousarray(np.asarray(palette, dtype=np.uint8).reshape(-1, 3))
        if self.indices.ndim != 2:
            raise ValueError("indices must be a 2-dimensional array")
        if not 1 <= len(self.palette) <= 256:
            raise ValueError("a palette has 1 to 256 entries")
        self.dpi = dpi

    @property
    def size(self):
        return self.indices.shape[1], self.indices.shape[0]


class PixelPage:
    """A page of pixels: grey (height x width), RGB or RGBA (height x width x 3 or 4), uint8.
    Transparency is flattened onto `background` before writing; with `opaque`, a fourth
    channel is padding and is ignored (Pillow keeps RGB pixels that way)."""

    def __init__(self, pixels, dpi=None, background=WHITE, opaque=False):
        a = np.asarray(pixels)
        if a.dtype != np.uint8:
            raise ValueError("pixels must be uint8")
        if a.ndim == 2:
            a = np.repeat(a[:, :, None], 3, axis=2)
        if a.ndim != 3 or a.shape[2] not in (3, 4):
            raise ValueError("pixels must be (h, w), (h, w, 3) or (h, w, 4)")
        if a.shape[2] == 4 and not opaque:
            a = flatten(a, background)
        self.rgb = np.ascontiguousarray(a)
        self.format = N.FORMAT_RGB24 if self.rgb.shape[2] == 3 else N.FORMAT_RGBA32
        self.dpi = dpi
        self.bits = None  # this page's own depth, where it must differ from the others

    @property
    def size(self):
        return self.rgb.shape[1], self.rgb.shape[0]


def flatten(rgba, background=WHITE):
    """RGBA onto a background colour: c x a + b x (255 - a), divided by 255 with rounding."""
    a = rgba[:, :, 3:4].astype(np.uint32)
    bg = np.asarray(background, dtype=np.uint32).reshape(1, 1, 3)
    out = (rgba[:, :, :3].astype(np.uint32) * a + bg * (255 - a) + 127) // 255
    return out.astype(np.uint8)


def smallest_depth(pages):
    """The depth pcxtool picks for these pages: the smallest that keeps every pixel of every
    page (the deepest page decides), grey levels when every page is grey at 8 bits."""
    bits, grey = 1, True
    for page in pages:
        colours = N.new_colours()
        check(N.lib.pcx_count_colours(page.size[0], page.size[1], page.format,
                                      page.rgb.ctypes.data, page.rgb.strides[0],
                                      ctypes.byref(colours)))
        bits = max(bits, colours.bits)
        grey = grey and bool(colours.grey)
    return bits, grey and bits == 8


class _Target:
    """Where a writer's bytes go: a path (written aside, renamed into place when complete), or
    a binary file object through the write callback."""

    def __init__(self, dst, options, append=False):
        self.handle = ctypes.c_void_p()
        self.error = None
        self.keep = None
        self.fd_of = None
        out = ctypes.byref(self.handle)
        if isinstance(dst, (str, os.PathLike)):
            opener = N.lib.pcx_append_path if append else N.lib.pcx_create_path
            check(opener(N.fs_path(dst), ctypes.byref(options), out), os.fspath(dst))
        elif append:
            raise TypeError("pages are appended to a file named by its path")
        elif _regular_fd(dst) is not None:
            # A regular file is written through its descriptor, from where it stands.
            dst.flush()
            self.fd_of = dst
            check(N.lib.pcx_create_fd(_regular_fd(dst), ctypes.byref(options), out))
        elif hasattr(dst, "write"):
            def write(_user, data, size):
                try:
                    dst.write(ctypes.string_at(data, size))
                    return 1
                except Exception as e:  # raised again once libpcx returns
                    self.error = e
                    return 0
            self.keep = N.WRITE_FN(write)
            check(N.lib.pcx_create_callback(self.keep, None, ctypes.byref(options), out))
        else:
            raise TypeError("a path or a binary file object is needed, not " +
                            type(dst).__name__)

    def call(self, result, what=""):
        if self.error is not None:
            e, self.error = self.error, None
            raise e
        check(result, what)

    def close(self):
        if self.handle:
            N.lib.pcx_writer_close(self.handle)
            self.handle = ctypes.c_void_p()
        if self.fd_of is not None:  # the file object goes on where our writes ended
            self.fd_of.seek(os.lseek(self.fd_of.fileno(), 0, os.SEEK_CUR))
            self.fd_of = None


def _regular_fd(f):
    try:
        fd = f.fileno()
        return fd if stat.S_ISREG(os.fstat(fd).st_mode) else None
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


def write(dst, pages, *, container, append=False, bits=None, grey=False, dither=True,
          effort=8, progress=None):
    """Writes IndexedPage and PixelPage objects. An IndexedPage is written exactly unless
    `bits` or `grey` ask otherwise; pixel pages at `bits` (None: the smallest depth that keeps
    every pixel of every page)."""
    pages = list(pages)
    if not pages:
        raise ValueError("there are no pages to write")
    if container == "pcx" and len(pages) > 1 and not append:
        raise ValueError("a PCX file holds one page; write a DCX file for several")
    if bits not in (None, 1, 4, 8, 24):
        raise ValueError("bits must be 1, 4, 8 or 24")
    if not 1 <= effort <= 10:
        raise ValueError("effort must be from 1 to 10")
    for page in pages:
        w, h = page.size
        if w == 0 or h == 0:
            raise ValueError("cannot write an empty image")
    if bits is not None or grey:
        pages = [PixelPage(_expand(p), p.dpi) if isinstance(p, IndexedPage) else p
                 for p in pages]
    pixel_pages = [p for p in pages if isinstance(p, PixelPage) and p.bits is None]
    depth, depth_grey = (bits, grey) if bits is not None else (8 if grey else 24, grey)
    if bits is None and not grey and pixel_pages:
        depth, auto_grey = smallest_depth(pixel_pages)
        depth_grey = grey or auto_grey

    options = N.new_writer_options()
    options.container = N.CONTAINER_DCX if container == "dcx" or append else N.CONTAINER_PCX
    options.pages = len(pages)
    target = _Target(dst, options, append)
    try:
        for number, page in enumerate(pages):
            o = N.new_page_options()
            o.bits, o.grey, o.effort, o.dither = depth, int(depth_grey), effort, int(dither)
            if isinstance(page, PixelPage) and page.bits is not None and bits is None:
                o.bits, o.grey = page.bits, int(grey)
            if page.dpi is not None:
                o.hdpi, o.vdpi = (int(round(v)) for v in page.dpi)
            if progress is not None:
                o.progress = N.PROGRESS_FN(
                    lambda _u, done, total, n=number: 1 if progress(n, done, total) is not False
                    else 0)
            w, h = page.size
            if isinstance(page, IndexedPage):
                target.call(N.lib.pcx_add_indexed(target.handle, w, h, page.indices.ctypes.data,
                                                  page.indices.strides[0],
                                                  page.palette.ctypes.data, len(page.palette),
                                                  ctypes.byref(o)), f"page {number + 1}")
            else:
                target.call(N.lib.pcx_add_rgb(target.handle, w, h, page.format,
                                              page.rgb.ctypes.data, page.rgb.strides[0],
                                              ctypes.byref(o)), f"page {number + 1}")
        target.call(N.lib.pcx_finish(target.handle))
    finally:
        target.close()


def _expand(page):
    return page.palette[page.indices]
