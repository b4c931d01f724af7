"""pcxfilter's own interface: page facts, pages in every format, sources, saving exactly,
appending, and refusals."""
import io
import multiprocessing
import os
import subprocess

import numpy as np
import pytest

import pcxfilter
import pcx_fixtures as F

LAYOUTS = sorted(F.PALETTED_LAYOUTS) + [(8, 3), (8, 4)]


@pytest.mark.parametrize("bits,planes", LAYOUTS)
def test_every_layout_gives_its_facts_and_pixels_in_every_format(bits, planes):
    data, ref, palette = F.layout_file(bits, planes)
    with pcxfilter.open(data) as doc:
        assert doc.container == "pcx" and len(doc) == 1
        page = doc[0]
        f = page.facts
        assert (f.width, f.height, f.bits_per_pixel, f.planes) == (37, 11, bits, planes)
        rgba = page.decode("rgba")
        bgra = page.decode("bgra")
        assert (bgra[:, :, :3] == rgba[:, :, 2::-1]).all()
        assert (page.decode("rgb") == rgba[:, :, :3]).all()
        if palette is not None:
            indices, entries = page.indices()
            assert (indices == ref).all()
            assert (entries[: len(palette)] == palette).all()
            assert (rgba[:, :, :3] == entries[indices]).all()
            assert (rgba[:, :, 3] == 255).all() and (bgra[:, :, 3] == 0).all()
        else:
            assert (rgba[:, :, :planes] == ref).all()
            with pytest.raises(pcxfilter.PcxError):
                page.decode("index")
        grey = page.decode("grey")
        assert (grey == rgba[:, :, :3].astype(np.uint32).sum(axis=2) // 3).all()


def test_every_source_gives_the_same_pages(tmp_path):
    pages = [F.layout_file(8, 1, seed=s)[0] for s in (1, 2, 3)]
    data = F.dcx(pages)
    path = tmp_path / "three.dcx"
    path.write_bytes(data)

    def pages_of(src):
        with pcxfilter.open(src) as doc:
            return [(p.facts.palette.tobytes(), p.decode("index").tobytes()) for p in doc]

    expected = pages_of(str(path))
    assert len(expected) == 3 and len({p[0] for p in expected}) == 3
    with open(path, "rb") as f:
        assert pages_of(f) == expected
    assert pages_of(path) == expected
    assert pages_of(data) == expected
    assert pages_of(bytearray(data)) == expected
    assert pages_of(io.BytesIO(data)) == expected
    # A pipe: read from where it stands, gathered by the library.
    reader = subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE)
    assert pages_of(reader.stdout) == expected
    reader.wait()


def test_a_file_object_may_be_read_between_calls(tmp_path):
    path = tmp_path / "two.dcx"
    path.write_bytes(F.dcx([F.layout_file(4, 1, seed=s)[0] for s in (5, 6)]))
    with open(path, "rb") as f, pcxfilter.open(f) as doc:
        first = doc[0].decode("index")
        f.seek(3)
        f.read(100)
        assert (doc[1].decode("index") != 0).any()
        assert (doc[0].decode("index") == first).all()


@pytest.mark.parametrize("colours", [2, 3, 16, 200, 256])
def test_indices_and_palette_are_written_exactly(tmp_path, colours):
    palette = F.random_palette(colours, colours)
    if colours == 2:
        palette = np.array([[0, 0, 0], [255, 255, 255]], np.uint8)
    if colours > 2:
        palette[-1] = palette[0]  # a repeated entry keeps its own index
    indices = F.random_indices(53, 17, colours, colours)
    out = tmp_path / "exact.pcx"
    pcxfilter.save(out, [(indices, palette)])
    with pcxfilter.open(out) as doc:
        got, entries = doc[0].indices()
        assert (got == indices).all()
        assert (entries[:colours] == palette).all()
        expected_bits = 1 if colours == 2 else 4 if colours <= 16 else 8
        assert doc[0].facts.depth == expected_bits


def test_pixels_are_written_at_the_asked_depth_and_dcx_page_by_page(tmp_path):
    rng = np.random.default_rng(3)
    photo = rng.integers(0, 256, size=(24, 31, 3), dtype=np.uint8)
    out = tmp_path / "pages.dcx"
    pcxfilter.save(out, [photo, photo[:, :, 0], photo], bits=None, dpi=(300, 150))
    facts = pcxfilter.info(out)
    assert facts.container == "dcx" and len(facts.pages) == 3
    assert [p.dpi for p in facts.pages] == [(300, 150)] * 3
    with pcxfilter.open(out) as doc:
        assert (doc[0].decode("rgb") == photo).all()
    for bits in (1, 4, 8):
        out = tmp_path / f"at{bits}.pcx"
        pcxfilter.save(out, photo, bits=bits, dither=False, effort=3)
        assert pcxfilter.info(out).pages[0].depth == bits


def test_rgba_is_flattened_onto_the_background(tmp_path):
    rgba = np.zeros((4, 4, 4), np.uint8)
    rgba[:, :, 0] = 200
    rgba[:2, :, 3] = 255  # top half opaque red, bottom half transparent
    out = tmp_path / "flat.pcx"
    pcxfilter.save(out, rgba, bits=24)
    with pcxfilter.open(out) as doc:
        rgb = doc[0].decode("rgb")
    assert (rgb[:2] == [200, 0, 0]).all() and (rgb[2:] == [255, 255, 255]).all()


@pytest.mark.parametrize("pages,error", [
    ([], ValueError),
    ([np.zeros((0, 5, 3), np.uint8)], ValueError),
    ([np.zeros((2, 2), np.float32)], ValueError),
    ([(np.zeros((2, 2), np.uint8), np.zeros((0, 3), np.uint8))], ValueError),
])
def test_what_cannot_be_written_is_refused_and_leaves_the_target(tmp_path, pages, error):
    out = tmp_path / "kept.pcx"
    out.write_bytes(b"old")
    with pytest.raises(error):
        pcxfilter.save(out, pages)
    assert out.read_bytes() == b"old"


def test_several_pages_under_a_pcx_name_are_refused(tmp_path):
    with pytest.raises(ValueError):
        pcxfilter.save(tmp_path / "two.pcx", [np.zeros((2, 2, 3), np.uint8)] * 2, dcx=False)


def test_an_index_outside_the_palette_is_refused(tmp_path):
    out = tmp_path / "bad.pcx"
    with pytest.raises(pcxfilter.PcxError):
        pcxfilter.save(out, [(np.full((2, 2), 5, np.uint8), np.zeros((4, 3), np.uint8))])
    assert not out.exists()


def _append_one(args):
    path, seed = args
    pcxfilter.append(path, [(np.full((3, 5), seed % 16, np.uint8), F.random_palette(16, seed))])


def test_concurrent_appends_lose_no_page(tmp_path):
    path = tmp_path / "album.dcx"
    pcxfilter.save(path, [np.zeros((3, 5, 3), np.uint8)], dcx=True)
    before = path.read_bytes()
    with multiprocessing.get_context("spawn").Pool(8) as pool:
        pool.map(_append_one, [(str(path), s) for s in range(8)])
    with pcxfilter.open(path) as doc:
        assert len(doc) == 9
        fills = sorted(int(doc[i].decode("index")[0, 0]) for i in range(1, 9))
        assert fills == list(range(8))
        # The first page is carried over byte for byte.
        first = doc[0].facts
        assert path.read_bytes()[first.offset:first.offset + first.length] == \
            before[12:12 + first.length]


@pytest.mark.parametrize("data,result", [
    (b"", pcxfilter._native.ERR_NOT_PCX),
    (b"\x89PNG\r\n\x1a\n" + bytes(100), pcxfilter._native.ERR_NOT_PCX),
    # A 128-byte header that claims 65536 x 65536 pixels and holds no data.
    (bytes([10, 5, 1, 8]) + bytes(4) + b"\xff\xff\xff\xff" + bytes(53) + b"\x01\x00\x00"
     + bytes(62), None),
])
def test_what_is_not_a_readable_page_is_refused_cleanly(data, result):
    try:
        with pcxfilter.open(data) as doc:
            page = doc[0]
            assert page.facts.problem is not None
            with pytest.raises(pcxfilter.PcxError):
                page.decode("rgb")
    except pcxfilter.PcxError as e:
        assert result is None or e.result == result


def test_pip_installs_the_package_with_its_library_offline(tmp_path):
    """pip with Debian's setuptools, no network and no build isolation, as the README says;
    the installed package finds the libpcx the install bundled, with no path setting."""
    from conftest import SOURCE_DIR
    lib_dir = os.path.dirname(os.environ.get("PCXFILTER_LIBPCX", ""))
    if not lib_dir or os.environ.get("LD_PRELOAD"):
        pytest.skip("needs the plain build's libpcx (PCXFILTER_LIBPCX)")
    r = subprocess.run(["/usr/bin/python3", "-m", "pip", "--version"], capture_output=True)
    if r.returncode != 0:
        pytest.skip("pip is missing (Debian: python3-pip)")
    import shutil
    source = tmp_path / "src"
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    env = dict(os.environ, PCXFILTER_LIB_DIR=lib_dir)
    r = subprocess.run(["/usr/bin/python3", "-m", "pip", "install", "-q", "--no-build-isolation",
                        "--no-deps", "--no-index", "--target", str(target), str(source)],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    env = {k: v for k, v in os.environ.items() if k != "PCXFILTER_LIBPCX"}
    env["PYTHONPATH"] = str(target)
    r = subprocess.run(["/usr/bin/python3", "-c",
                        "import pcxfilter; print(pcxfilter._native.lib._name)"],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().startswith(str(target))
