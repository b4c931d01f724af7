"""Small PCX and DCX files made at test time, independent of the codec: a header, scan lines
coded with the plain run code, and the palette where the layout has one."""

import struct

import numpy as np


def runs(line):
    """The plain run code of one scan line: a byte >= 0xC0, or a run of 2 to 63 equal bytes,
    as a count byte 0xC0 + n and the value; any other byte as itself."""
    out = bytearray()
    i = 0
    while i < len(line):
        v = line[i]
        n = 1
        while i + n < len(line) and line[i + n] == v and n < 63:
            n += 1
        if n > 1 or v >= 0xC0:
            out += bytes([0xC0 + n, v])
        else:
            out.append(v)
        i += n
    return bytes(out)


def _pack(values, bits, bytes_per_line):
    """Values of `bits` bits, most significant first, into bytes_per_line bytes."""
    out = bytearray(bytes_per_line)
    for x, v in enumerate(values):
        bit = x * bits
        out[bit // 8] |= (int(v) & ((1 << bits) - 1)) << (8 - bits - bit % 8)
    return out


def pcx(indices=None, rgb=None, *, bits=8, planes=1, palette=None, version=5, encoded=True,
        dpi=(72, 72), trailer=True):
    """A PCX file. Paletted layouts take `indices` (h x w) and a palette (n x 3): 16 entries
    or fewer go into the header's colour map, 256 into the trailer. 8 x 3 and 8 x 4 take `rgb`
    (h x w x 3 or 4): one plane per channel."""
    if rgb is not None:
        rgb = np.asarray(rgb, dtype=np.uint8)
        h, w = rgb.shape[:2]
    else:
        indices = np.asarray(indices, dtype=np.uint8)
        h, w = indices.shape
    bytes_per_line = (w * bits + 7) // 8
    bytes_per_line += bytes_per_line % 2
    header = bytearray(128)
    header[0:4] = bytes([10, version, 1 if encoded else 0, bits])
    struct.pack_into("<HHHHHH", header, 4, 0, 0, w - 1, h - 1, dpi[0], dpi[1])
    if palette is not None and len(palette) <= 16:
        colormap = np.zeros((16, 3), np.uint8)
        colormap[:len(palette)] = palette
        header[16:64] = colormap.tobytes()
    header[65] = planes
    struct.pack_into("<HH", header, 66, bytes_per_line, 1)
    body = bytearray()
    for y in range(h):
        line = bytearray()
        for p in range(planes):
            if rgb is not None:
                values = rgb[y, :, p]
            elif planes == 1:
                values = indices[y]
            else:
                values = (indices[y] >> (p * bits)) & ((1 << bits) - 1)
            line += _pack(values, bits, bytes_per_line)
        body += runs(line) if encoded else line
    out = bytes(header) + bytes(body)
    if palette is not None and len(palette) > 16 and trailer:
        entries = np.zeros((256, 3), np.uint8)
        entries[:len(palette)] = palette
        out += b"\x0c" + entries.tobytes()
    return out


def dcx(pages):
    """A DCX file of PCX files: the signature, the page table and the pages."""
    table = 4 + 4 * (len(pages) + 1)
    offsets = []
    at = table
    for p in pages:
        offsets.append(at)
        at += len(p)
    return struct.pack("<I", 987654321) + struct.pack(f"<{len(pages) + 1}I", *offsets, 0) + \
        b"".join(pages)


def random_palette(n, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(n, 3), dtype=np.uint8)


def random_indices(w, h, colours, seed):
    rng = np.random.default_rng(seed)
    # Runs of a colour and single pixels, so both kinds of code appear.
    flat = np.repeat(rng.integers(0, colours, size=w * h // 3 + 1), 3)[: w * h]
    flat[::7] = rng.integers(0, colours, size=len(flat[::7]))
    return flat.reshape(h, w).astype(np.uint8)


# Every paletted layout the codec reads: (bits, planes) -> palette entries.
PALETTED_LAYOUTS = {(1, 1): 2, (1, 2): 4, (1, 3): 8, (1, 4): 16, (2, 1): 4, (4, 1): 16,
                    (8, 1): 256}


def layout_file(bits, planes, w=37, h=11, seed=1):
    """A file of the layout with odd sizes, its indices and palette (or its pixels)."""
    if (bits, planes) in PALETTED_LAYOUTS:
        n = PALETTED_LAYOUTS[(bits, planes)]
        palette = np.array([[0, 0, 0], [255, 255, 255]], np.uint8) if n == 2 else \
            random_palette(n, seed)
        idx = random_indices(w, h, n, seed)
        return pcx(idx, bits=bits, planes=planes, palette=palette), idx, palette
    rng = np.random.default_rng(seed)
    pixels = np.repeat(rng.integers(0, 256, size=(h, w // 2 + 1, planes), dtype=np.uint8), 2,
                       axis=1)[:, :w]
    return pcx(rgb=pixels, bits=8, planes=planes), pixels, None
