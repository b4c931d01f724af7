#!/usr/bin/python3
"""Runs one pytest file of the Python package's tests; exits 77 (skipped) when what the tests
need is missing."""
import sys

try:
    import numpy  # noqa: F401
    import PIL  # noqa: F401
    import pytest
except ImportError as e:
    print(f"skipped: {e} (Debian: python3-numpy, python3-pil, python3-pytest)")
    sys.exit(77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
