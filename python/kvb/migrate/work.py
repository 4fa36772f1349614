"""The tasks that run on the workers: convert a batch of sources, restore a batch of sources.

A task takes and gives back plain lists and dicts of numbers and strings. It never raises for
a bad file: every failure comes back as a page (or a source) with its reason. It writes only
under DEST (converting) or the restore folder, always to a temporary name first, and renames
a file into place only once it has been decoded again and its pixels proved equal.
"""

from __future__ import annotations

import io
import os
import socket
import time

from PIL import Image, TiffImagePlugin

import kvb
from kvb import _kvb

from . import pages as pg


def output_name(base: str, number: int, count: int) -> str:
    """BASE.kvb for the only page of a source, BASE-N.kvb for page N of several."""
    return f"{base}.kvb" if count == 1 else f"{base}-{number}.kvb"


def _page_result(number, status, reason=None, page=None, digest=None, output=None, size=None, seconds=0.0):
    return {
        "page": number, "status": status, "reason": reason,
        "width": page.width if page else None, "height": page.height if page else None,
        "xres": page.xres if page else None, "yres": page.yres if page else None,
        "hash": digest, "output": output, "output_size": size, "seconds": round(seconds, 6),
    }


def convert_page(page: pg.Page, digest: str, final: str) -> int:
    """Writes page as KVB at final, proved by decoding the written file; returns its size."""
    data = kvb.encode(page.packed, xres=page.xres, yres=page.yres, width=page.width)
    temporary = pg.write_durably(final, data)
    try:
        found = pg.kvb_pixels(temporary)
        if found != (page.width, page.height, digest):
            raise pg.PageError(
                f"proof failed: the written file decodes to {found[0]} x {found[1]} pixels of hash "
                f"{found[2][:16]}..., the page has {page.width} x {page.height} of hash {digest[:16]}...")
        os.replace(temporary, final)
    except BaseException:
        pg.remove_quietly(temporary)
        raise
    return len(data)


def convert_source(src: str, dest: str, item: dict) -> dict:
    """Converts the pages item asks for (all when item["pages"] is None) of one source."""
    result = {"source": item["source"], "size": None, "mtime_ns": None, "pages": None, "error": None,
              "full": item["pages"] is None, "results": []}
    kind = pg.kind_of(item["source"])
    try:
        status, data = pg.read_source(os.path.join(src, item["source"]))
        result["size"], result["mtime_ns"] = status.st_size, status.st_mtime_ns
        reached, broken = pg.page_count(data, kind)
    except (OSError, pg.PageError) as error:
        result["error"] = (str(error) if isinstance(error, pg.PageError)
                           else f"cannot read: {error.strerror or error}")
        return result
    # A chain of pages that breaks: the pages before it, and the next one failed with the reason.
    count = reached + (broken is not None)
    result["pages"] = count
    wanted = item["pages"]
    if (status.st_size, status.st_mtime_ns) != (item["size"], item["mtime_ns"]):
        wanted = None  # changed since the run looked at it: every page again
        result["full"] = True
    numbers = range(1, count + 1) if wanted is None else [n for n in wanted if 1 <= n <= count]
    started = time.perf_counter()
    try:
        if broken is not None and reached + 1 in numbers:
            result["results"].append(_page_result(reached + 1, "failed", f"the file breaks off after page "
                                                  f"{reached}: {broken}"))
            numbers = [n for n in numbers if n <= reached]
        for number, page, reason in pg.pages(data, kind, numbers, item["source"]):
            if page is None:
                result["results"].append(_page_result(number, "failed", reason,
                                                      seconds=time.perf_counter() - started))
            else:
                digest = page.digest
                output = output_name(item["base"], number, count)
                try:
                    size = convert_page(page, digest, os.path.join(dest, output))
                    result["results"].append(_page_result(number, "done", None, page, digest, output, size,
                                                          time.perf_counter() - started))
                except Exception as error:  # one page's fault never ends the batch
                    result["results"].append(_page_result(number, "failed", pg.reason_of(error), page, digest,
                                                          seconds=time.perf_counter() - started))
            started = time.perf_counter()
    except pg.PageError as error:
        result["error"] = str(error)
        result["results"] = []
    return result


def convert_batch(job: dict) -> list[dict]:
    """The task: job = {"src", "dest", "sources": [{"source", "size", "mtime_ns", "pages", "base"}]}."""
    return [convert_source(job["src"], job["dest"], item) for item in job["sources"]]


# ---- Restore -------------------------------------------------------------------------------------


def restore_source(dest: str, out: str, item: dict) -> dict:
    """Writes out/item["target"] as a multi-page TIFF (Group 4) from the source's KVB pages.

    Every KVB page is checked against the manifest's hash before it is used, and the TIFF is
    read back and every page checked again before it is renamed into place.
    """
    result = {"source": item["source"], "target": item["target"], "error": None, "size": None, "pages": 0,
              "unchanged": False, "seconds": 0.0}
    started = time.perf_counter()
    final = os.path.join(out, item["target"])
    expected = [(e["width"], e["height"], e["hash"]) for e in item["pages"]]
    as_pdf = item["target"].endswith(".pdf")  # --restore --pdf
    pixels_of = pg.pdf_pixels if as_pdf else pg.tiff_pixels
    try:
        if os.path.lexists(final):
            # A run that was stopped, or a file of someone else's: never replaced.
            try:
                same = pixels_of(final) == expected
            except Exception:
                same = False
            if not same:
                raise pg.PageError(f"{item['target']} exists in the restore folder with other pixels; "
                                   "not replaced")
            result["unchanged"] = True
            return result
        images = []
        for entry in item["pages"]:
            path = os.path.join(dest, entry["output"])
            info = kvb.info(path)
            packed = kvb.read(path, packed=True)
            found = (info.width, info.height, pg.pixel_hash(packed))
            if found != (entry["width"], entry["height"], entry["hash"]):
                raise pg.PageError(f"{entry['output']}: its pixels are not the ones the manifest recorded")
            if as_pdf:
                images.append((packed, info.width, info.xres, info.yres))
                continue
            image = Image.frombytes("1", (info.width, info.height), packed.tobytes(), "raw", "1;I")
            images.append((image, info.xres, info.yres))
        if as_pdf:
            title = os.path.splitext(os.path.basename(item["target"]))[0]
            data = _kvb.pdf_bytes(images, title, "kvb-migrate")
        else:
            buffer = io.BytesIO()
            with TiffImagePlugin.AppendingTiffWriter(buffer) as tiff:
                for image, xres, yres in images:
                    options = {"compression": "group4"}
                    if xres and yres:
                        options["dpi"] = (xres, yres)
                    image.save(tiff, format="TIFF", **options)
                    tiff.newFrame()
            data = buffer.getvalue()
        temporary = pg.write_durably(final, data)
        try:
            if pixels_of(temporary) != expected:
                raise pg.PageError("proof failed: the written file does not decode to the recorded pages")
            os.replace(temporary, final)
        except BaseException:
            pg.remove_quietly(temporary)
            raise
        result["size"], result["pages"] = len(data), len(images)
    except Exception as error:  # one source's fault never ends the batch
        result["error"] = pg.reason_of(error)
    finally:
        result["seconds"] = time.perf_counter() - started
    return result


def restore_batch(job: dict) -> list[dict]:
    """The task: job = {"dest", "out", "sources": [{"source", "target", "pages": [...]}]}."""
    return [restore_source(job["dest"], job["out"], item) for item in job["sources"]]


# ---- Checks ----------------------------------------------------------------------------------------


def probe(src: str | None, dest: str) -> dict:
    """What a worker sees: whether it can read src and write dest, and its host name."""
    found = {"host": socket.gethostname(), "pid": os.getpid(), "problems": []}
    if src is not None and not os.access(src, os.R_OK | os.X_OK):
        found["problems"].append(f"cannot read {src}")
    if not os.access(dest, os.W_OK | os.X_OK):
        found["problems"].append(f"cannot write {dest}")
    return found
