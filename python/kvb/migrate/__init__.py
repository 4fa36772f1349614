# SPDX-License-Identifier: Apache-2.0
"""Archive migration to KVB on a Dask cluster, every page proved, resumable, with a manifest.

``python3 -m kvb.migrate SRC DEST`` (installed also as ``kvb-migrate``); ``--help`` says more.
From Python: ``kvb.migrate.migrate(src, dest, EngineOptions(workers=4))`` and
``kvb.migrate.restore(dest, out, EngineOptions())`` return their totals.
"""

from .cli import main
from .engine import EngineOptions, RunError, migrate, restore

__all__ = ["EngineOptions", "RunError", "main", "migrate", "restore"]
