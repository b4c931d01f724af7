"""PCX and DCX files for Python, through libpcx.

    import pcxfilter
    facts = pcxfilter.info("scan.dcx")                  # every page's facts and palette
    with pcxfilter.open("sprite.pcx") as doc:           # pages as NumPy arrays
        indices, palette = doc[0].indices()
        rgb = doc[0].decode("rgb")
    pcxfilter.save("out.dcx", [rgb, (indices, palette)])
    pcxfilter.append("out.dcx", [rgb])
    pcxfilter.convert("photo.jpg", "photo.pcx")         # any format Pillow reads, and back

`import pcxfilter.pillow` makes Pillow read and write PCX and DCX through this package.
"""

import os

import numpy as np

from . import _native
from ._reader import (CancelledError, Document, FileFacts, Page, PageFacts, PcxError, info,
                      open)
from ._writer import WHITE, IndexedPage, PixelPage, write

__all__ = ["info", "open", "save", "append", "convert", "Document", "Page", "PageFacts",
           "FileFacts", "PcxError", "CancelledError", "IndexedPage", "PixelPage",
           "library_version"]


def library_version():
    """The version of the loaded libpcx: (major, minor, patch)."""
    return _native.version()


def _container_of(dst, pages, dcx):
    if dcx is not None:
        return "dcx" if dcx else "pcx"
    name = os.fspath(dst) if isinstance(dst, (str, os.PathLike)) else ""
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    if name.lower().endswith(".dcx"):
        return "dcx"
    return "dcx" if len(pages) > 1 else "pcx"


def _resolution(im):
    """The image's resolution, where its file gives one: Pillow reports (1, 1) for a TIFF
    without resolution tags, which pcxtool reads as no resolution."""
    tags = getattr(im, "tag_v2", None)
    if tags is not None and 282 not in tags:
        return None
    return im.info.get("dpi")


def image_array(im):
    """A Pillow image's pixels as a NumPy array, copied block by block from Pillow's own rows
    where Pillow shows them (RGB as 4 bytes a pixel, the fourth padding), else through
    NumPy's array interface."""
    im.load()
    size = {"L": 1, "P": 1, "RGB": 4, "RGBA": 4}.get(im.mode)
    ptrs = dict(getattr(im.im, "unsafe_ptrs", ()) or ())
    if size is None or not ptrs.get("image") or im.width == 0 or im.height == 0:
        return np.asarray(im)
    import ctypes
    w, h = im.size
    line = w * size
    rows = (ctypes.c_void_p * h).from_address(ptrs["image"])
    out = np.empty((h, w, size) if size > 1 else (h, w), dtype=np.uint8)
    base = out.ctypes.data
    y = 0
    while y < h:  # rows that lie back to back go in one copy
        start = rows[y]
        n = 1
        while y + n < h and rows[y + n] == start + n * line:
            n += 1
        ctypes.memmove(base + y * line, start, n * line)
        y += n
    return out


def page_from_image(im, background=WHITE, keep_palette=True):
    """A page to write from a Pillow image: "P" (without transparency) and "1" as palette
    indices, kept exactly; every other mode as pixels, transparency flattened onto
    `background`."""
    dpi = _resolution(im)
    if im.mode == "1":
        return IndexedPage(np.asarray(im.convert("L")) >> 7, [(0, 0, 0), (255, 255, 255)], dpi)
    if im.mode == "P" and keep_palette and "transparency" not in im.info:
        palette = im.getpalette() or []
        entries = np.asarray(palette, dtype=np.uint8).reshape(-1, 3)
        indices = np.asarray(im)
        used = int(indices.max()) + 1 if indices.size else 1
        if used > len(entries):  # entries the image names but its palette lacks are black
            entries = np.vstack([entries, np.zeros((used - len(entries), 3), np.uint8)])
        return IndexedPage(indices, entries, dpi)
    if im.mode == "RGB":
        return PixelPage(image_array(im), dpi, opaque=True)
    if im.mode == "L":
        return PixelPage(image_array(im), dpi)
    if "A" in im.mode or "transparency" in im.info:
        return PixelPage(np.asarray(im.convert("RGBA")), dpi, background)
    return PixelPage(np.asarray(im.convert("RGB")), dpi)


def _pages_of(pages, background):
    """Normalises what save() takes: one page or a sequence of pages, each a Pillow image, an
    (indices, palette) pair, an IndexedPage/PixelPage, or a uint8 array (grey, RGB, RGBA)."""
    if isinstance(pages, (np.ndarray, tuple, IndexedPage, PixelPage)) or hasattr(pages, "mode"):
        pages = [pages]
    out = []
    for page in pages:
        if isinstance(page, (IndexedPage, PixelPage)):
            out.append(page)
        elif isinstance(page, tuple):
            out.append(IndexedPage(*page))
        elif hasattr(page, "mode") and hasattr(page, "getpalette"):
            out.append(page_from_image(page, background))
        else:
            out.append(PixelPage(page, None, background))
    return out


def save(dst, pages, *, dcx=None, bits=None, grey=False, dither=True, effort=8, dpi=None,
         background=WHITE, progress=None):
    """Writes a PCX file (one page) or a DCX file (`dcx=True`, a .dcx name, or several pages).

    Pages of palette indices keep their palette and every index; other pages are written at
    `bits` (1, 4, 8 or 24), by default the smallest depth that keeps every pixel of every
    page, reduced by the colour quantizer (`dither`, `effort` 1-10) where needed; `grey`
    writes grey levels. `dpi` (x, y) overrides each page's own. A path is written aside and
    replaces the target only when complete; a file object receives the bytes in order."""
    pages = _pages_of(pages, background)
    if dpi is not None:
        for page in pages:
            page.dpi = tuple(dpi) if np.ndim(dpi) else (dpi, dpi)
    write(dst, pages, container=_container_of(dst, pages, dcx), bits=bits, grey=grey,
          dither=dither, effort=effort, progress=progress)


def append(path, pages, *, bits=None, grey=False, dither=True, effort=8, dpi=None,
           background=WHITE, progress=None):
    """Adds pages to the PCX or DCX file at `path`, which becomes a DCX file (a missing one is
    made). Its pages are kept byte for byte; the new file replaces it only when complete, with
    its permission bits; appends to one file at the same time queue on a lock."""
    pages = _pages_of(pages, background)
    if dpi is not None:
        for page in pages:
            page.dpi = tuple(dpi) if np.ndim(dpi) else (dpi, dpi)
    write(path, pages, container="dcx", append=True, bits=bits, grey=grey, dither=dither,
          effort=effort, progress=progress)


_OUR_FORMATS = {".pcx": "pcx", ".pcc": "pcx", ".dcx": "dcx"}


def _read_pages(src, background):
    """Every page of `src` as pages to write: through libpcx for PCX and DCX, through Pillow
    (every frame) for anything else."""
    try:
        doc = Document(src)
    except PcxError as e:
        if e.result != _native.ERR_NOT_PCX:
            raise
    else:
        with doc:
            pages = []
            for page in doc:
                f = page.facts
                dpi = f.dpi if f.dpi[0] and f.dpi[1] else None
                if f.paletted:
                    pages.append(IndexedPage(page.decode("index"), f.palette, dpi))
                elif f.has_alpha:
                    pages.append(PixelPage(page.decode("rgba"), dpi, background))
                else:
                    pages.append(PixelPage(page.decode("rgb"), dpi))
            return pages
    from PIL import Image, ImageSequence
    with Image.open(src) as im:
        return [page_from_image(frame, background) for frame in ImageSequence.Iterator(im)]


def convert(src, dst, *, dcx=None, bits=None, grey=False, dither=True, effort=8, dpi=None,
            background=WHITE, format=None):
    """Converts `src` (PCX, DCX or any file Pillow reads; every page) into `dst`: PCX or DCX
    by its name (.pcx, .pcc, .dcx) or `format`, through save(); any other name is written by
    Pillow, every page where the format holds several. Returns the number of pages."""
    name = os.fsdecode(os.fspath(dst)) if isinstance(dst, (str, os.PathLike)) else ""
    kind = format or _OUR_FORMATS.get(os.path.splitext(name)[1].lower())
    pages = _read_pages(src, background)
    if kind in ("pcx", "dcx"):
        save(dst, pages, dcx=(kind == "dcx") if dcx is None else dcx, bits=bits, grey=grey,
             dither=dither, effort=effort, dpi=dpi, background=background)
        return len(pages)
    from PIL import Image
    images = []
    for page in pages:
        if isinstance(page, IndexedPage):
            im = Image.fromarray(page.indices, "P")
            im.putpalette(page.palette.tobytes())
        else:
            im = Image.fromarray(page.rgb, "RGB")
        images.append(im)
    extra = {"dpi": dpi or pages[0].dpi} if (dpi or pages[0].dpi) else {}
    if len(images) > 1:
        images[0].save(dst, format=format, save_all=True, append_images=images[1:], **extra)
    else:
        images[0].save(dst, format=format, **extra)
    return len(pages)
