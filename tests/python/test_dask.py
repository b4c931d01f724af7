"""A folder of mixed formats converted on a Dask cluster of two worker processes, each output
byte for byte what pcxtool writes for the same input, and a failure reported per file."""
import os
import subprocess

import numpy as np
import pytest
from PIL import Image

import pcxfilter

distributed = pytest.importorskip("distributed", reason="Debian: python3-distributed")


def make_inputs(folder):
    """40 small files: RGB, grey and few-colour pictures as PNG, JPEG, TIFF, BMP and PPM."""
    rng = np.random.default_rng(7)
    names = []
    kinds = ["png", "jpg", "tif", "ppm"]
    for i in range(40):
        w, h = 20 + i, 12 + i % 7
        style = i % 4
        if style == 0:  # a photo: more than 256 colours
            a = rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)
        elif style == 1:  # grey levels
            a = np.repeat(rng.integers(0, 256, size=(h, w, 1), dtype=np.uint8), 3, axis=2)
        elif style == 2:  # a few colours
            colours = rng.integers(0, 256, size=(5, 3), dtype=np.uint8)
            a = colours[rng.integers(0, 5, size=(h, w))]
        else:  # black and white
            a = np.where(rng.integers(0, 2, size=(h, w, 1)) == 1, 255, 0).astype(np.uint8)
            a = np.repeat(a, 3, axis=2)
        kind = kinds[i % len(kinds)]
        if kind == "jpg" and style in (2, 3):
            kind = "png"  # JPEG would smear the colours into many
        name = os.path.join(folder, f"in{i:02d}.{kind}")
        Image.fromarray(a, "RGB").save(name)
        names.append(name)
    return names


def test_a_folder_converts_on_two_workers_as_pcxtool_converts_it(tmp_path, pcxtool):
    src = tmp_path / "in"
    src.mkdir()
    inputs = make_inputs(src)
    broken = src / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(20))
    ours = tmp_path / "ours"
    ours.mkdir()
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    jobs = [(p, str(ours / (os.path.splitext(os.path.basename(p))[0] + ".pcx")))
            for p in inputs + [str(broken)]]

    # The workers find the package as this process does.
    package = os.path.dirname(os.path.dirname(pcxfilter.__file__))
    os.environ["PYTHONPATH"] = package + os.pathsep + os.environ.get("PYTHONPATH", "")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        futures = client.map(pcxfilter.convert, [s for s, _ in jobs], [d for _, d in jobs])
        distributed.wait(futures)
        failures = {s: str(f.exception()) for (s, _), f in zip(jobs, futures)
                    if f.status == "error"}
    assert list(failures) == [str(broken)], failures

    for source, out in jobs[:-1]:
        expected = theirs / os.path.basename(out)
        r = subprocess.run([pcxtool, "convert", "-q", source, "-o", str(expected)],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert open(out, "rb").read() == expected.read_bytes(), source
