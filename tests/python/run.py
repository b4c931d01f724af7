#!/usr/bin/python3
"""Runs one pytest file of the Python package's tests; exits 77 (skipped) when what the tests
need is missing."""
import sys


def main():
    try:
        import numpy  # noqa: F401
        import PIL  # noqa: F401
        import pytest
    except ImportError as e:
        print(f"skipped: {e} (Debian: python3-numpy, python3-pil, python3-pytest)")
        return 77
    return pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])


# Worker processes started by the tests (spawn) import this file again: only run it as a script.
if __name__ == "__main__":
    sys.exit(main())
