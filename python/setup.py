# SPDX-License-Identifier: Apache-2.0
"""Builds the extension kvb._kvb with the project's CMake build.

The build configures the repository root (this folder's parent) for a prefix
whose package folder also holds the library folder, so that the installed
extension finds the filter module kvb.so and the kernel libQxkrnx.so beside
itself, and takes the package from there. KVB_WHEEL_BUILD names the CMake
build folder (default: build-wheel at the root, kept between builds).
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
if not (ROOT / "CMakeLists.txt").exists() or not (ROOT / "VERSION").exists():
    sys.exit("kvb: build the package from the repository (pip install ./python), whose root holds "
             "the C++ sources; this folder alone is not enough")
VERSION = (ROOT / "VERSION").read_text().strip()
# The files of the installed package's folder that the wheel takes: the
# extension, the module and the kernel (the Python files come from here).
LIBRARIES = ("kvb.so", "libQxkrnx.so")


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = pathlib.Path(os.environ.get("KVB_WHEEL_BUILD", ROOT / "build-wheel")).resolve()
        stage = build / "stage"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            f"-DCMAKE_INSTALL_PREFIX={stage}", f"-DPython3_EXECUTABLE={sys.executable}",
            "-DKVB_BUILD_TESTS=OFF", "-DKVB_BUILD_BENCH=OFF", "-DKVB_BUILD_TOOLS=ON",
            "-DKVB_BUILD_PYTHON=ON",
            # The package's folder is the library folder.
            "-DKVB_PYTHON_INSTALL_DIR:PATH=site", "-DCMAKE_INSTALL_LIBDIR:PATH=site/kvb",
        ]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("KVB_JOBS", str(min(os.cpu_count() or 1, 4)))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", jobs], check=True)
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(build)], check=True, stdout=subprocess.DEVNULL)

        package = stage / "site" / "kvb"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        extension = next(package.glob("_kvb.*.so"))
        shutil.copy2(extension, target)
        for name in LIBRARIES:
            shutil.copy2(package / name, target.parent / name)


setup(
    version=VERSION,
    ext_modules=[Extension("kvb._kvb", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
