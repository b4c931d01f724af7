"""Shared set-up of the Python tests: the package from the source tree (or as installed, with
PCXFILTER_TEST_INSTALLED=1), libpcx from the build (PCXFILTER_LIBPCX), the corpus and the
build's programs."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("PCX_SOURCE_DIR", os.path.join(HERE, "..", ".."))
if not os.environ.get("PCXFILTER_TEST_INSTALLED"):
    sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
sys.path.insert(0, HERE)

CORPUS_DIR = os.environ.get("PCX_CORPUS_DIR", os.path.join(SOURCE_DIR, "..", "shared", "corpus"))
BIN_DIR = os.environ.get("PCX_BIN_DIR", os.path.join(SOURCE_DIR, "build", "bin"))


def corpus_files():
    """(relative name, path) of every PCX/DCX file the corpus manifest lists."""
    manifest = os.path.join(CORPUS_DIR, "MANIFEST.tsv")
    if not os.path.exists(manifest):
        return []
    names = []
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cells = line.rstrip("\n").split("\t")
            if len(cells) > 5 and cells[5] in ("pcx", "dcx"):
                names.append(cells[0])
    return [(n, os.path.join(CORPUS_DIR, n)) for n in sorted(set(names))
            if os.path.exists(os.path.join(CORPUS_DIR, n))]


@pytest.fixture(scope="session")
def corpus():
    files = corpus_files()
    if not files:
        pytest.skip(f"no corpus at {CORPUS_DIR} (set PCX_CORPUS_DIR)")
    return files


@pytest.fixture(scope="session")
def pcxtool():
    path = os.path.join(BIN_DIR, "pcxtool")
    if not os.path.exists(path):
        pytest.skip(f"no pcxtool in {BIN_DIR}")
    return path
