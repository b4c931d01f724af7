"""Bundles libpcx (and the colour quantizer it uses) into the package when it is built.

The libraries come from PCXFILTER_LIB_DIR, else from the CMake build folder beside this
one (../build/bin). Without them the package is built without a bundled copy and finds an
installed libpcx at run time (or the path in PCXFILTER_LIBPCX)."""

import glob
import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARIES = ("libpcx.so.0", "libkestra.so.1")


def library_dir():
    given = os.environ.get("PCXFILTER_LIB_DIR")
    if given:
        return given
    return os.path.join(HERE, "..", "build", "bin")


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        source = library_dir()
        if not os.path.exists(os.path.join(source, LIBRARIES[0])):
            print(f"pcxfilter: no {LIBRARIES[0]} in {source}; the package will use an "
                  "installed libpcx")
            return
        target = os.path.join(self.build_lib, "pcxfilter", "_lib")
        os.makedirs(target, exist_ok=True)
        for old in glob.glob(os.path.join(target, "*.so*")):
            os.remove(old)
        for name in LIBRARIES:
            path = os.path.join(source, name)
            if os.path.exists(path):
                shutil.copyfile(os.path.realpath(path), os.path.join(target, name))


setup(cmdclass={"build_py": BuildWithLibrary})
