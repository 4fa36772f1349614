# SPDX-License-Identifier: Apache-2.0
"""cmake --install gives a package that imports from the prefix and loads the prefix's module."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kvb
from conftest import KVB_DATA

BUILD = pathlib.Path(kvb.__file__).resolve().parents[2]


@pytest.mark.skipif(not (BUILD / "CMakeCache.txt").exists() or shutil.which("cmake") is None,
                    reason="kvb is not imported from a build tree")
def test_installed_package_imports_from_site_packages_and_uses_the_installed_module(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    packages = list(prefix.glob("lib/python3*/site-packages/kvb/__init__.py"))
    assert len(packages) == 1
    assert list(packages[0].parent.glob("*.pyi")) and (packages[0].parent / "py.typed").exists()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KVB_MODULE")}
    env["PYTHONPATH"] = str(packages[0].parent.parent)
    script = ("import kvb, sys; print(kvb.__file__); print(kvb._kvb.module_path); "
              f"print(kvb.read({str(KVB_DATA / 'edges.kvb')!r}).shape)")
    out = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path, check=True,
                         capture_output=True, text=True).stdout.split("\n")
    assert out[0].startswith(str(prefix))
    assert out[1].startswith(str(prefix)) and out[1].endswith("kvb.so")
    assert out[2] == "(300, 65)"
