# SPDX-License-Identifier: Apache-2.0
"""The type stubs describe the functions that the package has."""

from __future__ import annotations

import ast
import inspect
import pathlib

import kvb

STUB = pathlib.Path(kvb.__file__).with_name("__init__.pyi")


def stub_signatures() -> dict[str, list[str]]:
    tree = ast.parse(STUB.read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = [a.arg for a in node.args.args]
        elif isinstance(node, ast.ClassDef):
            found[node.name] = None
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = [a.arg for a in item.args.args]
    return found


def test_stubs_name_every_public_function_with_its_parameters():
    stubs = stub_signatures()
    text = STUB.read_text()
    for name in kvb.__all__:
        assert name in stubs or f"{name}:" in text or f" as {name}" in text, f"{name} missing from the stubs"
    for name, params in stubs.items():
        if params is None:
            continue
        owner, _, member = name.rpartition(".")
        target = getattr(getattr(kvb, owner), member) if owner else getattr(kvb, name)
        if isinstance(target, property):
            continue
        assert list(inspect.signature(target).parameters) == params, name
