"""Pillow reads and writes PCX and DCX through pcxfilter once this module is imported.

    import pcxfilter.pillow
    from PIL import Image
    with Image.open("pages.dcx") as im:
        for n in range(im.n_frames):
            im.seek(n)
            im.load()            # each page with its own palette

Pillow's own PCX and DCX plugins are imported first and ours take their identifiers, so the
order of imports does not matter; our classes subclass Pillow's, so isinstance checks keep
working. Modes: "1" for black and white, "L" for 8-bit pages whose palette is the grey ramp,
"P" with the file's palette and indices for every other paletted layout (planar ones too),
"RGB" for 24 bits, "RGBA" for 8 bits in 4 planes whose fourth plane is used.

Saving options (im.save(..., option=value)): bits (1, 4, 8, 24), grey, dither, effort (1-10),
dpi; save_all=True with append_images writes a DCX file; append=True adds the pages to an
existing PCX or DCX file, which becomes a DCX file.
"""

import numpy as np
from PIL import DcxImagePlugin, Image, ImageFile, ImagePalette, ImageSequence, PcxImagePlugin

from . import _native as N
from ._reader import Document, PcxError
from ._writer import IndexedPage, PixelPage, write
from . import page_from_image

# Pillow's own plugins register themselves on import; ours then take their identifiers.
_PILLOW_PCX = PcxImagePlugin.PcxImageFile
_PILLOW_DCX = DcxImagePlugin.DcxImageFile


class _Reading:
    """What our PCX and DCX image classes share: pages through libpcx, each with its own
    mode, size, palette and resolution."""

    _container = N.CONTAINER_PCX

    def _open(self):
        try:
            self._pcx_doc = Document(self.fp)
        except PcxError as e:
            raise SyntaxError(f"not a {self.format} file ({e})") from None
        if N.lib.pcx_reader_container(self._pcx_doc._handle()) != self._container:
            self._pcx_doc.close()
            raise SyntaxError(f"not a {self.format} file")
        self.n_frames = len(self._pcx_doc)
        self.is_animated = False  # pages of a document, not frames of a movie
        self._pcx_frame = -1
        try:
            if self.n_frames == 0:
                raise SyntaxError(f"the {self.format} file has no pages")
            self._pcx_select(0)
        except PcxError as e:
            self._pcx_doc.close()
            raise SyntaxError(f"cannot read the first page: {e}") from None
        except BaseException:
            self._pcx_doc.close()
            raise

    def _pcx_select(self, number):
        page = self._pcx_doc[number]
        f = page.facts
        if f.problem is not None or f.width == 0 or f.height == 0:
            raise SyntaxError(f"page {number + 1} cannot be decoded: {f.problem or 'no pixels'}")
        self._pcx_page = page
        self._pcx_frame = number
        self._pcx_pixels = None
        self.palette = None
        if f.palette_kind == "black-white":
            self.mode, self._pcx_format, self._pcx_raw = "1", "index", "1;8"
        elif f.paletted and f.grey_ramp:
            self.mode, self._pcx_format, self._pcx_raw = "L", "index", "L"
        elif f.paletted:
            self.mode, self._pcx_format, self._pcx_raw = "P", "index", "P"
            self.palette = ImagePalette.raw("RGB", f.palette.tobytes())
        elif f.has_alpha:
            # The fourth plane is alpha only where it holds something: decoded once here.
            rgba = page.decode("rgba")
            if rgba[:, :, 3].any():
                self.mode, self._pcx_format, self._pcx_raw = "RGBA", "rgba", "RGBA"
                self._pcx_pixels = rgba
            else:
                self.mode, self._pcx_format, self._pcx_raw = "RGB", "rgba", "RGBX"
                self._pcx_pixels = rgba
        else:
            # Pillow keeps RGB at 4 bytes a pixel: 4-byte rows are copied in, not spread out.
            self.mode, self._pcx_format, self._pcx_raw = "RGB", "rgba", "RGBX"
        self._size = (f.width, f.height)
        self.info["dpi"] = f.dpi
        self.tile = [("pcxfilter", (0, 0) + self._size, 0, None)]

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        try:
            self._pcx_select(frame)
        except PcxError as e:
            raise OSError(f"cannot read page {frame + 1}: {e}") from None

    def tell(self):
        return self._pcx_frame

    def load(self):
        if not self.tile:
            return Image.Image.load(self)
        pixels = self._pcx_pixels
        if pixels is None:
            try:
                pixels = self._pcx_page.decode(self._pcx_format)
            except PcxError as e:
                raise OSError(f"cannot decode page {self._pcx_frame + 1}: {e}") from None
        self._pcx_pixels = None
        self.load_prepare()
        self.frombytes(pixels, "raw", self._pcx_raw)
        self.tile = []
        self.info["pcx_truncated"] = self._pcx_page.truncated
        if self._exclusive_fp and self._close_exclusive_fp_after_loading and self.n_frames == 1:
            self.fp.close()
            self.fp = None
        return Image.Image.load(self)

    def close(self):
        doc = getattr(self, "_pcx_doc", None)
        if doc is not None:
            doc.close()
        super().close()

    def __exit__(self, *args):
        doc = getattr(self, "_pcx_doc", None)
        if doc is not None and getattr(self, "_exclusive_fp", False):
            doc.close()
        return super().__exit__(*args)


class PcxImageFile(_Reading, _PILLOW_PCX):
    format = "PCX"
    format_description = "Paintbrush"
    _container = N.CONTAINER_PCX


class DcxImageFile(_Reading, _PILLOW_DCX):
    format = "DCX"
    format_description = "Intel DCX"
    _container = N.CONTAINER_DCX
    _close_exclusive_fp_after_loading = False


# Modes written as they stand; "RGBA" is flattened onto white. Others must be converted first.
_SAVE_MODES = ("1", "L", "P", "RGB", "RGBA")


def _page_of(im, bits, grey):
    if im.mode not in _SAVE_MODES:
        raise ValueError(f"cannot write mode {im.mode} as PCX")
    if im.width == 0 or im.height == 0:
        raise ValueError("cannot write an empty image")
    if im.mode == "L" and bits is None and not grey:
        # As Pillow writes grey images: 8 bits through the grey ramp.
        ramp = np.repeat(np.arange(256, dtype=np.uint8)[:, None], 3, axis=1)
        return IndexedPage(np.asarray(im), ramp, im.info.get("dpi"))
    return page_from_image(im)


def _options(im):
    info = im.encoderinfo
    bits = info.get("bits")
    grey = bool(info.get("grey", False))
    dpi = info.get("dpi")
    return dict(bits=bits, grey=grey, dither=bool(info.get("dither", True)),
                effort=int(info.get("effort", 8))), dpi


def _write(im, fp, filename, frames, container):
    options, dpi = _options(im)
    pages = []
    for frame in frames:
        page = _page_of(frame, options["bits"], options["grey"])
        if (frame.mode in ("RGB", "RGBA") and isinstance(page, PixelPage) and
                options["bits"] is None and not options["grey"]):
            page.bits = 24  # as Pillow writes them, unless bits= says otherwise
        if dpi is not None:
            page.dpi = tuple(dpi)
        pages.append(page)
    if im.encoderinfo.get("append", False):
        if not filename:
            raise ValueError("append=True needs a file name")
        write(filename, pages, container="dcx", append=True, **options)
    else:
        write(fp, pages, container=container, **options)


def _frames(im):
    frames = [f.copy() for f in ImageSequence.Iterator(im)]
    frames += list(im.encoderinfo.get("append_images", []))
    return frames


def _save_pcx(im, fp, filename):
    _write(im, fp, filename, [im], "pcx")


def _save_pcx_all(im, fp, filename):
    frames = _frames(im)
    if len(frames) > 1 and not im.encoderinfo.get("append", False):
        raise ValueError("a PCX file holds one page; save several as DCX")
    _write(im, fp, filename, frames, "pcx")


def _save_dcx(im, fp, filename):
    _write(im, fp, filename, [im], "dcx")


def _save_dcx_all(im, fp, filename):
    _write(im, fp, filename, _frames(im), "dcx")


def _register(format_id, factory):
    # libpcx's own test of the first bytes, so that other files are never opened here.
    def accept(prefix):
        return N.sniff(prefix[:4]) == factory._container

    Image.OPEN[format_id] = factory, accept
    if format_id not in Image.ID:
        Image.ID.append(format_id)


_register("PCX", PcxImageFile)
_register("DCX", DcxImageFile)
Image.register_save("PCX", _save_pcx)
Image.register_save_all("PCX", _save_pcx_all)
Image.register_save("DCX", _save_dcx)
Image.register_save_all("DCX", _save_dcx_all)
Image.register_extensions("PCX", [".pcx", ".pcc"])
Image.register_extension("DCX", ".dcx")
Image.register_mime("PCX", "image/x-pcx")
Image.register_mime("DCX", "image/x-dcx")
