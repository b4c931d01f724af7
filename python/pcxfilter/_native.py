"""The ctypes face of libpcx: its structs, its functions and where the library is found."""

import ctypes
import ctypes.util
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_size_t, c_ssize_t,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)

# Results (pcx_result).
OK = 0
ERR_INVALID_ARGUMENT = 1
ERR_NO_MEMORY = 2
ERR_IO = 3
ERR_NOT_PCX = 4
ERR_BAD_PAGE = 5
ERR_LIMIT = 6
ERR_NO_SUCH_PAGE = 7
ERR_CANCELLED = 8
ERR_UNSUPPORTED = 9
ERR_TOO_LARGE = 10
ERR_LOCKED = 11
ERR_BAD_TARGET = 12

# Containers, palette kinds and pixel formats.
CONTAINER_PCX = 0
CONTAINER_DCX = 1
PALETTE_NONE = 0
PALETTE_BLACK_WHITE = 1
PALETTE_COLORMAP = 2
PALETTE_TRAILER = 3
FORMAT_INDEX8 = 0
FORMAT_GREY8 = 1
FORMAT_RGB24 = 2
FORMAT_RGBA32 = 3
FORMAT_BGRA32 = 4
DECODE_TRUNCATED = 1


class Limits(Structure):
    _fields_ = [("struct_size", c_uint32), ("reserved0", c_uint32),
                ("max_page_pixels", c_uint64), ("max_total_pixels", c_uint64),
                ("max_pages", c_uint64), ("max_stream_bytes", c_uint64)]


class PageInfo(Structure):
    _fields_ = [("struct_size", c_uint32), ("decodable", c_int),
                ("width", c_uint32), ("height", c_uint32),
                ("xmin", c_uint16), ("ymin", c_uint16), ("xmax", c_uint16), ("ymax", c_uint16),
                ("version", c_uint8), ("encoding", c_uint8),
                ("bits_per_pixel", c_uint8), ("planes", c_uint8),
                ("bytes_per_line", c_uint16), ("palette_info", c_uint16),
                ("hdpi", c_uint16), ("vdpi", c_uint16),
                ("depth", c_uint32), ("has_alpha", c_int),
                ("offset", c_uint64), ("length", c_uint64),
                ("palette_kind", c_int), ("palette_size", c_uint32),
                ("palette", (c_uint8 * 3) * 256)]


class WriterOptions(Structure):
    _fields_ = [("struct_size", c_uint32), ("container", c_int), ("pages", c_uint64),
                ("lock_wait_ms", c_uint32)]


class Colours(Structure):
    _fields_ = [("struct_size", c_uint32), ("count", c_uint32), ("grey", c_int),
                ("bilevel", c_int), ("bits", c_uint32), ("palette", (c_uint8 * 3) * 256)]


PROGRESS_FN = CFUNCTYPE(c_int, c_void_p, c_uint32, c_uint32)
READ_FN = CFUNCTYPE(c_ssize_t, c_void_p, c_void_p, c_size_t)
WRITE_FN = CFUNCTYPE(c_int, c_void_p, c_void_p, c_size_t)


class PageOptions(Structure):
    _fields_ = [("struct_size", c_uint32), ("bits", c_uint32), ("grey", c_int),
                ("effort", c_uint32), ("dither", c_int), ("hdpi", c_uint16), ("vdpi", c_uint16),
                ("progress", PROGRESS_FN), ("progress_user", c_void_p)]


_PROTOTYPES = {
    "pcx_version": (c_uint32, []),
    "pcx_strerror": (c_char_p, [c_int]),
    "pcx_limits_init": (None, [POINTER(Limits)]),
    "pcx_open_path": (c_int, [c_char_p, POINTER(Limits), POINTER(c_void_p)]),
    "pcx_open_fd": (c_int, [c_int, POINTER(Limits), POINTER(c_void_p)]),
    "pcx_open_memory": (c_int, [c_void_p, c_size_t, POINTER(Limits), POINTER(c_void_p)]),
    "pcx_open_callback": (c_int, [READ_FN, c_void_p, POINTER(Limits), POINTER(c_void_p)]),
    "pcx_close": (None, [c_void_p]),
    "pcx_reader_container": (c_int, [c_void_p]),
    "pcx_page_count": (c_uint64, [c_void_p]),
    "pcx_sniff": (c_int, [c_char_p, c_size_t, POINTER(c_int)]),
    "pcx_page_info_init": (None, [POINTER(PageInfo)]),
    "pcx_get_page_info": (c_int, [c_void_p, c_uint64, POINTER(PageInfo)]),
    "pcx_format_bytes": (c_size_t, [c_int]),
    "pcx_decode_page": (c_int, [c_void_p, c_uint64, c_int, c_void_p, c_size_t, PROGRESS_FN,
                                c_void_p, POINTER(c_uint32)]),
    "pcx_colours_init": (None, [POINTER(Colours)]),
    "pcx_count_colours": (c_int, [c_uint32, c_uint32, c_int, c_void_p, c_size_t,
                                  POINTER(Colours)]),
    "pcx_writer_options_init": (None, [POINTER(WriterOptions)]),
    "pcx_create_path": (c_int, [c_char_p, POINTER(WriterOptions), POINTER(c_void_p)]),
    "pcx_create_fd": (c_int, [c_int, POINTER(WriterOptions), POINTER(c_void_p)]),
    "pcx_create_callback": (c_int, [WRITE_FN, c_void_p, POINTER(WriterOptions),
                                    POINTER(c_void_p)]),
    "pcx_append_path": (c_int, [c_char_p, POINTER(WriterOptions), POINTER(c_void_p)]),
    "pcx_page_options_init": (None, [POINTER(PageOptions)]),
    "pcx_add_indexed": (c_int, [c_void_p, c_uint32, c_uint32, c_void_p, c_size_t, c_void_p,
                                c_uint32, POINTER(PageOptions)]),
    "pcx_add_rgb": (c_int, [c_void_p, c_uint32, c_uint32, c_int, c_void_p, c_size_t,
                            POINTER(PageOptions)]),
    "pcx_finish": (c_int, [c_void_p]),
    "pcx_writer_close": (None, [c_void_p]),
}

ENV_PATH = "PCXFILTER_LIBPCX"
_SONAME = "libpcx.so.0"


def _candidates():
    """Where libpcx is looked for, in order: the path setting, the copy the install put into
    the package, the system's library path."""
    given = os.environ.get(ENV_PATH)
    if given:
        yield given
        return
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, "_lib", _SONAME)
    yield _SONAME
    found = ctypes.util.find_library("pcx")
    if found:
        yield found


def _load():
    errors = []
    # A bundled libpcx finds the colour quantizer bundled beside it.
    here = os.path.dirname(os.path.abspath(__file__))
    kestra = os.path.join(here, "_lib", "libkestra.so.1")
    if not os.environ.get(ENV_PATH) and os.path.exists(kestra):
        ctypes.CDLL(kestra, mode=ctypes.RTLD_GLOBAL)
    for candidate in _candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            errors.append(f"{candidate}: no such file")
            continue
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            errors.append(str(e))
            continue
        missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
        if "pcx_version" in missing or "pcx_open_path" in missing:
            errors.append(f"{candidate}: not libpcx")
            continue
        for name, (restype, argtypes) in _PROTOTYPES.items():
            if name in missing:  # an older libpcx: the call fails when it is made
                continue
            f = getattr(lib, name)
            f.restype = restype
            f.argtypes = argtypes
        return lib
    raise ImportError("pcxfilter cannot load libpcx (" + "; ".join(errors) +
                      f"); set {ENV_PATH} to the path of {_SONAME}")


lib = _load()


def strerror(result):
    return lib.pcx_strerror(result).decode("ascii", "replace")


def version():
    v = lib.pcx_version()
    return (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def _initialised(kind, init):
    """A struct of `kind` with its size set and its defaults filled in by libpcx's `init`."""
    value = kind()
    value.struct_size = ctypes.sizeof(kind)
    init(ctypes.byref(value))
    return value


def new_limits(max_page_pixels=None, max_total_pixels=None, max_pages=None,
               max_stream_bytes=None):
    limits = _initialised(Limits, lib.pcx_limits_init)
    for name, value in (("max_page_pixels", max_page_pixels),
                        ("max_total_pixels", max_total_pixels), ("max_pages", max_pages),
                        ("max_stream_bytes", max_stream_bytes)):
        if value is not None:
            setattr(limits, name, int(value))
    return limits


def new_page_info():
    return _initialised(PageInfo, lib.pcx_page_info_init)


def new_colours():
    return _initialised(Colours, lib.pcx_colours_init)


def new_writer_options():
    return _initialised(WriterOptions, lib.pcx_writer_options_init)


def new_page_options():
    return _initialised(PageOptions, lib.pcx_page_options_init)


def sniff(prefix):
    """CONTAINER_PCX or CONTAINER_DCX for what the first bytes say, else None."""
    container = c_int()
    data = bytes(prefix)
    if lib.pcx_sniff(data, len(data), ctypes.byref(container)) != OK:
        return None
    return container.value


def fs_path(path):
    """A path as the bytes the system takes (str, bytes or os.PathLike)."""
    return os.fsencode(os.fspath(path))

