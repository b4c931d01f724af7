"""Reading PCX and DCX files through libpcx: page facts and pages as NumPy arrays."""

import ctypes
import io
import os
import stat
from dataclasses import dataclass, field
from typing import Optional, Tuple

import numpy as np

from . import _native as N


class PcxError(OSError):
    """A libpcx call failed: `result` is its result code, the message its sentence."""

    def __init__(self, result, what=""):
        self.result = result
        text = N.strerror(result)
        super().__init__(f"{what}: {text}" if what else text)


class CancelledError(PcxError):
    """A progress callback asked to stop."""


def check(result, what=""):
    if result == N.OK:
        return
    if result == N.ERR_CANCELLED:
        raise CancelledError(result, what)
    raise PcxError(result, what)


# The names pcxtool's info --json gives them too.
PALETTE_KINDS = {N.PALETTE_NONE: "none", N.PALETTE_BLACK_WHITE: "black-white",
                 N.PALETTE_COLORMAP: "colour-map", N.PALETTE_TRAILER: "trailer"}

# The NumPy shape of one pixel of each format, by name.
FORMATS = {"index": (N.FORMAT_INDEX8, 1), "grey": (N.FORMAT_GREY8, 1),
           "rgb": (N.FORMAT_RGB24, 3), "rgba": (N.FORMAT_RGBA32, 4),
           "bgra": (N.FORMAT_BGRA32, 4)}


@dataclass(frozen=True)
class PageFacts:
    """What a page's header (and its palette trailer) say, without decoding it."""
    number: int
    width: int
    height: int
    bits_per_pixel: int
    planes: int
    depth: int
    version: int
    encoding: int
    bytes_per_line: int
    dpi: Tuple[int, int]
    has_alpha: bool
    offset: int
    length: int
    palette_kind: str
    # The entries a pixel can name (n x 3, red, green, blue), None without a palette.
    palette: Optional[np.ndarray] = field(compare=False)
    # None when the page decodes, else why not.
    problem: Optional[str] = None

    @property
    def paletted(self):
        return self.palette is not None

    @property
    def grey_ramp(self):
        """A 256-entry palette whose entry i is (i, i, i)."""
        p = self.palette
        return (p is not None and len(p) == 256 and
                bool((p == np.arange(256, dtype=np.uint8)[:, None]).all()))


def _facts(number, info):
    palette = None
    if info.palette_kind != N.PALETTE_NONE and info.palette_size > 0:
        raw = np.frombuffer(bytes(info.palette), dtype=np.uint8).reshape(256, 3)
        palette = raw[:info.palette_size].copy()
    return PageFacts(number=number, width=info.width, height=info.height,
                     bits_per_pixel=info.bits_per_pixel, planes=info.planes, depth=info.depth,
                     version=info.version, encoding=info.encoding,
                     bytes_per_line=info.bytes_per_line, dpi=(info.hdpi, info.vdpi),
                     has_alpha=bool(info.has_alpha), offset=info.offset, length=info.length,
                     palette_kind=PALETTE_KINDS.get(info.palette_kind, "none"),
                     palette=palette,
                     problem=None if info.decodable == N.OK else N.strerror(info.decodable))


class _Source:
    """Opens a libpcx reader on a path, a file object or bytes, and keeps alive what the
    reader reads from (a buffer, a read callback) until it is closed."""

    def __init__(self, src, limits):
        self.keep = []
        self.error = None
        self.handle = ctypes.c_void_p()
        out = ctypes.byref(self.handle)
        if isinstance(src, (str, os.PathLike)):
            check(N.lib.pcx_open_path(N.fs_path(src), limits, out), os.fspath(src))
        elif isinstance(src, (bytes, bytearray, memoryview)):
            self._open_memory(src, limits, out)
        elif hasattr(src, "read"):
            self._open_file(src, limits, out)
        else:
            raise TypeError("a path, a file object or bytes is needed, not " + type(src).__name__)

    def _open_memory(self, data, limits, out):
        # bytes are read where they lie; other read-only buffers are copied once.
        if isinstance(data, bytes):
            self.keep.append(data)
            address = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p)
            size = len(data)
        else:
            view = memoryview(data).cast("B")
            size = len(view)
            kind = ctypes.c_char * size
            holder = kind.from_buffer_copy(view) if view.readonly else kind.from_buffer(view)
            self.keep.append(holder)
            address = ctypes.addressof(holder)
        check(N.lib.pcx_open_memory(address, size, limits, out))

    def _open_file(self, f, limits, out):
        # A regular file whose data starts at its beginning is read through its descriptor;
        # anything else (a pipe, a socket, BytesIO, a member of an archive) through the read
        # callback, from where it stands.
        fd = None
        try:
            fd = f.fileno()
            if not stat.S_ISREG(os.fstat(fd).st_mode) or f.tell() != 0:
                fd = None
        except (OSError, AttributeError, ValueError, io.UnsupportedOperation):
            fd = None
        if fd is not None:
            check(N.lib.pcx_open_fd(fd, limits, out), getattr(f, "name", ""))
            return

        def read(_user, buffer, size):
            try:
                chunk = f.read(size)
            except Exception as e:  # raised again once libpcx returns
                self.error = e
                return -1
            if not chunk:
                return 0
            n = min(len(chunk), size)
            ctypes.memmove(buffer, chunk, n)
            return n

        callback = N.READ_FN(read)
        self.keep.append(callback)
        result = N.lib.pcx_open_callback(callback, None, limits, out)
        self.raise_stream_error()
        check(result, getattr(f, "name", "") if isinstance(getattr(f, "name", ""), str) else "")

    def raise_stream_error(self):
        if self.error is not None:
            e, self.error = self.error, None
            raise e

    def close(self):
        if self.handle:
            N.lib.pcx_close(self.handle)
            self.handle = ctypes.c_void_p()
        self.keep.clear()


class Page:
    """One page of an open document: its facts, and its pixels in any of libpcx's formats."""

    def __init__(self, document, facts):
        self._document = document
        self.facts = facts
        self.truncated = False

    width = property(lambda self: self.facts.width)
    height = property(lambda self: self.facts.height)
    palette = property(lambda self: self.facts.palette)

    def decode(self, fmt="rgb", out=None, progress=None):
        """The page's pixels as an array of (height, width) for "index" and "grey", else
        (height, width, channels): "rgb", "rgba", "bgra" (the filter module's pixels).
        `out` may be a C-contiguous uint8 array of that shape to decode into. `progress`,
        called with (rows done, rows) after each row, stops the decode by returning False."""
        code, channels = FORMATS[fmt]
        shape = (self.height, self.width) if channels == 1 else (self.height, self.width,
                                                                  channels)
        if out is None:
            out = np.empty(shape, dtype=np.uint8)
        elif out.shape != shape or out.dtype != np.uint8 or not out.flags.c_contiguous:
            raise ValueError(f"out must be a C-contiguous uint8 array of shape {shape}")
        self._document._decode(self, code, out, progress)
        return out

    def indices(self):
        """Palette indices and the palette: (array (height, width), array (n, 3))."""
        return self.decode("index"), self.palette

    def __repr__(self):
        f = self.facts
        return (f"<pcxfilter.Page {f.number + 1}: {f.width} x {f.height}, "
                f"{f.bits_per_pixel} bits x {f.planes} planes, palette {f.palette_kind}>")


class Document:
    """An open PCX or DCX file: a sequence of pages. Close it (or use `with`)."""

    def __init__(self, src, *, max_page_pixels=None, max_total_pixels=None, max_pages=None,
                 max_stream_bytes=None):
        limits = N.new_limits(max_page_pixels, max_total_pixels, max_pages, max_stream_bytes)
        self._source = _Source(src, ctypes.byref(limits))
        handle = self._source.handle
        self.container = "dcx" if N.lib.pcx_reader_container(handle) == N.CONTAINER_DCX else "pcx"
        self._count = N.lib.pcx_page_count(handle)
        self._pages = {}

    def _handle(self):
        if not self._source.handle:
            raise ValueError("the document is closed")
        return self._source.handle

    def __len__(self):
        return self._count

    def __getitem__(self, number):
        if isinstance(number, slice):
            return [self[i] for i in range(*number.indices(self._count))]
        if number < 0:
            number += self._count
        if not 0 <= number < self._count:
            raise IndexError("page index out of range")
        page = self._pages.get(number)
        if page is None:
            info = N.new_page_info()
            result = N.lib.pcx_get_page_info(self._handle(), number, ctypes.byref(info))
            self._source.raise_stream_error()
            check(result, f"page {number + 1}")
            page = self._pages[number] = Page(self, _facts(number, info))
        return page

    def __iter__(self):
        for i in range(self._count):
            yield self[i]

    def _decode(self, page, code, out, progress):
        flags = ctypes.c_uint32(0)
        callback = N.PROGRESS_FN(0)
        if progress is not None:
            callback = N.PROGRESS_FN(lambda _u, done, total: 1 if progress(done, total) is not
                                     False else 0)
        result = N.lib.pcx_decode_page(self._handle(), page.facts.number, code,
                                       out.ctypes.data, out.strides[0], callback, None,
                                       ctypes.byref(flags))
        self._source.raise_stream_error()
        check(result, f"page {page.facts.number + 1}")
        page.truncated = bool(flags.value & N.DECODE_TRUNCATED)

    def close(self):
        self._source.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        source = getattr(self, "_source", None)
        if source is not None:
            source.close()


@dataclass(frozen=True)
class FileFacts:
    container: str
    pages: list


def info(src, **limits):
    """The container ("pcx" or "dcx") and every page's facts, palette included, without
    decoding any page."""
    with Document(src, **limits) as doc:
        return FileFacts(doc.container, [page.facts for page in doc])


def open(src, **limits):  # noqa: A001 - the package's reading entry, as Image.open is Pillow's
    """Opens a PCX or DCX file (a path, a binary file object, or bytes) as a Document."""
    return Document(src, **limits)
