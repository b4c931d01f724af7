"""Pillow with pcxfilter.pillow imported: the corpus against Pillow's own plugin and the
reference table, every layout, DCX pages, the errors and warnings Pillow users rely on, and
saving."""
import csv
import gc
import io
import os
import shutil
import subprocess
import warnings

import numpy as np
import pytest
from PIL import DcxImagePlugin, Image, PcxImagePlugin, UnidentifiedImageError

import pcxfilter
import pcxfilter.pillow as ours
import pcx_fixtures as F
from conftest import SOURCE_DIR

REFERENCE = os.path.join(SOURCE_DIR, "tests", "reference", "corpus.tsv")
K = 0x100000001B3


def pixel_hash(rgb):
    """The reference table's hash of RGB rows (tests/reference/make_reference.py)."""
    b = np.ascontiguousarray(rgb).reshape(-1).astype(np.uint64)
    with np.errstate(over="ignore"):
        powers = np.cumprod(np.full(len(b), K, dtype=np.uint64), dtype=np.uint64)
        h = int(np.sum(b * powers, dtype=np.uint64))
    return "%016x" % ((h + len(b)) & 0xFFFFFFFFFFFFFFFF)


def reference():
    table = {}
    with open(REFERENCE, encoding="utf-8") as f:
        rows = csv.reader((line for line in f if not line.startswith("#")), delimiter="\t")
        for row in rows:
            table.setdefault(row[0], []).append(row)
    return table


def pillow_own(path):
    """Every page through Pillow's own plugin as (mode, size, palette, array), or None where
    it refuses the file."""
    with open(path, "rb") as f:
        dcx = f.read(4) == b"\xb1\x68\xde\x3a"
        f.seek(0)
        try:
            im = (DcxImagePlugin.DcxImageFile if dcx else PcxImagePlugin.PcxImageFile)(f, path)
            pages = []
            for i in range(getattr(im, "n_frames", 1)):
                im.seek(i)
                im.load()
                pages.append(snapshot(im))
            return pages
        except Exception:
            return None


def snapshot(im):
    palette = im.getpalette() if im.mode == "P" else None
    return im.mode, im.size, palette, np.asarray(im).copy()


def ours_pages(path):
    with Image.open(path) as im:
        pages = []
        for i in range(im.n_frames):
            im.seek(i)
            im.load()
            pages.append(snapshot(im))
        return pages


def test_the_corpus_reads_as_the_reference_and_as_pillow_where_pillow_is_right(corpus):
    table = reference()
    checked = 0
    for name, path in corpus:
        rows = table.get(name)
        if rows is None:
            continue
        if rows[0][2] != "ok":
            with pytest.raises((UnidentifiedImageError, OSError)):
                ours_pages(path)
            continue
        pages = ours_pages(path)
        assert len(pages) == len(rows), name
        theirs = pillow_own(path)
        for page, row in zip(pages, rows):
            mode, size, palette, a = page
            assert size == (int(row[3]), int(row[4])), name
            with Image.open(path) as im:
                im.seek(int(row[1]))
                rgb = np.asarray(im.convert("RGB"))
            if row[5] != "-":  # no reader agrees on the pixels of some damaged pages
                assert pixel_hash(rgb) == row[5], (name, row[1])
            checked += 1
        if theirs is None:
            continue
        pillow_wrong = any("pillow" in row[8].split(",") for row in rows)
        for (mode, size, palette, a), (tmode, tsize, tpalette, ta) in zip(pages, theirs):
            assert (mode, size) == (tmode, tsize), name
            if palette is not None and tpalette is not None:
                n = min(len(palette), len(tpalette))
                if not pillow_wrong and not name.endswith(".dcx"):
                    assert palette[:n] == tpalette[:n], name
            if not pillow_wrong:
                assert (a == ta).all(), name
    assert checked > 0


@pytest.mark.parametrize("bits,planes,mode", [
    (1, 1, "1"), (1, 2, "P"), (1, 3, "P"), (1, 4, "P"), (2, 1, "P"), (4, 1, "P"), (8, 1, "P"),
    (8, 3, "RGB"), (8, 4, "RGBA")])
def test_every_layout_opens_with_its_mode_palette_and_indices(bits, planes, mode):
    data, ref, palette = F.layout_file(bits, planes)
    if (bits, planes) == (8, 4):
        ref[:, 0, 3] = 7  # the fourth plane is used
        data = F.pcx(rgb=ref, bits=8, planes=4)
    with Image.open(io.BytesIO(data)) as im:
        assert isinstance(im, PcxImagePlugin.PcxImageFile)
        assert im.mode == mode and im.size == (37, 11) and im.info["dpi"] == (72, 72)
        a = np.asarray(im)
        if mode == "1":
            assert ((a > 0) == (ref == 1)).all()
        elif mode == "P":
            assert (a == ref).all()
            entries = np.asarray(im.getpalette(), np.uint8).reshape(-1, 3)
            assert (entries[: len(palette)] == palette).all()
        else:
            assert (a == ref).all()


def test_an_unused_fourth_plane_opens_as_rgb_and_a_grey_ramp_as_l():
    rgb = np.zeros((3, 4, 4), np.uint8)
    rgb[:, :, 1] = 9
    with Image.open(io.BytesIO(F.pcx(rgb=rgb, bits=8, planes=4))) as im:
        assert im.mode == "RGB" and (np.asarray(im)[:, :, 1] == 9).all()
    ramp = np.repeat(np.arange(256, dtype=np.uint8)[:, None], 3, axis=1)
    idx = F.random_indices(5, 4, 256, 1)
    with Image.open(io.BytesIO(F.pcx(idx, palette=ramp))) as im:
        assert im.mode == "L" and (np.asarray(im) == idx).all()


def test_dcx_pages_each_keep_their_own_palette():
    files = [F.layout_file(8, 1, w=9, h=5, seed=s) for s in (11, 12, 13)]
    data = F.dcx([f[0] for f in files])
    with Image.open(io.BytesIO(data)) as im:
        assert isinstance(im, DcxImagePlugin.DcxImageFile)
        assert im.n_frames == 3 and not im.is_animated
        for i, (_, idx, palette) in enumerate(files):
            im.seek(i)
            assert im.tell() == i
            entries = np.asarray(im.getpalette(), np.uint8).reshape(-1, 3)
            assert (entries[:256] == palette).all() and (np.asarray(im) == idx).all()
        with pytest.raises(EOFError):
            im.seek(3)


def test_files_that_are_not_pcx_and_closing_behave_as_pillow_users_expect(tmp_path):
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(b"\x0aNot a picture at all" + bytes(40)))
    path = tmp_path / "a.dcx"
    path.write_bytes(F.dcx([F.layout_file(4, 1, seed=s)[0] for s in (1, 2)]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with Image.open(path) as im:
            im.seek(1)
            im.load()
        im = Image.open(path)
        im.load()
        im.close()
        gc.collect()


@pytest.mark.parametrize("colours", [2, 16, 256])
def test_p_images_keep_palette_and_indices(tmp_path, colours):
    palette = F.random_palette(colours, colours)
    idx = F.random_indices(21, 13, colours, colours)
    im = Image.fromarray(idx, "P")
    im.putpalette(palette.tobytes())
    out = tmp_path / "p.pcx"
    im.save(out)
    with pcxfilter.open(out) as doc:
        got, entries = doc[0].indices()
        assert (got == idx).all() and (entries[:colours] == palette).all()


@pytest.mark.parametrize("mode", ["1", "L", "RGB"])
def test_1_l_and_rgb_are_written_as_pillow_writes_them(tmp_path, mode):
    rng = np.random.default_rng(4)
    a = rng.integers(0, 256, size=(9, 14, 3), dtype=np.uint8)
    im = Image.fromarray(a, "RGB").convert(mode)
    out = tmp_path / "m.pcx"
    im.save(out, dpi=(200, 100))
    with open(out, "rb") as f:
        back = PcxImagePlugin.PcxImageFile(f, str(out))
        back.load()
        assert back.mode == im.mode and back.info["dpi"] == (200, 100)
        assert (np.asarray(back) == np.asarray(im)).all()


def test_save_all_writes_a_dcx_of_several_modes_and_append_adds_pages(tmp_path, pcxtool):
    rng = np.random.default_rng(8)
    rgb = rng.integers(0, 256, size=(6, 8, 3), dtype=np.uint8)
    p = Image.fromarray(F.random_indices(8, 6, 256, 3), "P")
    p.putpalette(F.random_palette(256, 3).tobytes())
    frames = [Image.fromarray(rgb, "RGB"), Image.fromarray(rgb, "RGB").convert("1"),
              Image.fromarray(rgb[:, :, 0], "L"), p]
    out = tmp_path / "all.dcx"
    frames[0].save(out, save_all=True, append_images=frames[1:])
    frames[3].save(out, append=True)
    expected = frames + [p]
    with Image.open(out) as im:
        assert im.n_frames == 5
        for i, frame in enumerate(expected):
            im.seek(i)
            assert im.mode == frame.mode and (np.asarray(im) == np.asarray(frame)).all(), i
            if frame.mode == "P":
                assert im.getpalette()[:768] == frame.getpalette()[:768]
    # Pillow's own DCX reader, on the pages it reads right: 8-bit pages get the palette of
    # the file's last page there, and pages after one of another mode fail.
    read = 0
    for i in (0, 1):
        with open(out, "rb") as f:
            theirs = DcxImagePlugin.DcxImageFile(f, str(out))
            assert theirs.n_frames == 5
            theirs.seek(i)
            try:
                theirs.load()
            except ValueError:
                continue
            assert (np.asarray(theirs.convert("RGB")) ==
                    np.asarray(expected[i].convert("RGB"))).all(), i
            read += 1
    assert read == 2
    # The module, through pcxtool: five pages of the sizes written.
    r = subprocess.run([pcxtool, "info", "-v", str(out)], capture_output=True, text=True)
    assert r.returncode == 0 and "5 pages" in r.stdout, r.stdout + r.stderr
    if shutil.which("/usr/bin/convert"):
        for i, frame in enumerate(expected):
            r = subprocess.run(["/usr/bin/convert", f"{out}[{i}]", "-depth", "8", "rgb:-"],
                               capture_output=True)
            assert r.returncode == 0
            want = np.asarray(frame.convert("RGB"))
            if frame.mode == "1":  # ImageMagick 6 shows 1-bit PCX pages inverted
                continue
            assert np.frombuffer(r.stdout, np.uint8).reshape(want.shape).tolist() == \
                want.tolist(), i


def test_depth_options_and_refusals(tmp_path):
    rng = np.random.default_rng(5)
    im = Image.fromarray(rng.integers(0, 256, size=(16, 16, 3), dtype=np.uint8), "RGB")
    for bits in (1, 4, 8):
        out = tmp_path / f"b{bits}.pcx"
        im.save(out, bits=bits, dither=False, effort=2)
        assert pcxfilter.info(out).pages[0].depth == bits
    im.save(tmp_path / "g.pcx", grey=True)
    with Image.open(tmp_path / "g.pcx") as g:
        assert g.mode in ("L", "P")
        if g.mode == "P":
            entries = np.asarray(g.getpalette(), np.uint8).reshape(-1, 3)
            assert (entries == entries[:, :1]).all()
    for bad in (Image.new("I", (4, 4)), Image.new("F", (4, 4)), Image.new("RGB", (0, 0))):
        target = tmp_path / "bad.pcx"
        with pytest.raises(ValueError):
            bad.save(target, format="PCX")


def test_rgba_is_flattened_when_saved(tmp_path):
    a = np.zeros((2, 2, 4), np.uint8)
    a[0, :, :] = (0, 0, 255, 255)
    out = tmp_path / "flat.pcx"
    Image.fromarray(a, "RGBA").save(out)
    with Image.open(out) as im:
        assert (np.asarray(im.convert("RGB"))[1] == 255).all()
        assert tuple(np.asarray(im.convert("RGB"))[0, 0]) == (0, 0, 255)


HOSTILE = [
    ("cut header", bytes([10, 5, 1, 8]) + bytes(20)),
    ("a billion pixels in 128 bytes", bytes([10, 5, 1, 8, 0, 0, 0, 0, 0xFF, 0x7F, 0xFF, 0x7F])
     + bytes(53) + b"\x03\xff\x7f" + bytes(62)),
    ("a run past the page", F.pcx(np.zeros((2, 2), np.uint8), bits=8,
                                  palette=F.random_palette(256, 1))[:128] + b"\xff\x01" * 40),
    ("a table pointing past the end", b"\xb1\x68\xde\x3a" + (10**6).to_bytes(4, "little")
     + bytes(4)),
    ("a table without entries", b"\xb1\x68\xde\x3a" + bytes(4)),
]


@pytest.mark.parametrize("name,data", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_files_fail_cleanly_or_keep_their_size(name, data):
    try:
        with Image.open(io.BytesIO(data)) as im:
            size = im.size
            im.load()
            assert im.size == size
    except (UnidentifiedImageError, OSError, SyntaxError, Image.DecompressionBombError):
        pass
