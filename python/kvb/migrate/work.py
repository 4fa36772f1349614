# SPDX-License-Identifier: Apache-2.0
"""The tasks that run on the workers: convert a batch of sources, restore a batch of sources.

A task takes and gives back plain lists and dicts of numbers and strings. It never raises for
a bad file: every failure comes back as a page (or a source) with its reason. It writes only
under DEST (converting) or the restore folder, always to a temporary name first, and renames
a file into place only once it has been decoded again and its pixels proved equal.
"""

from __future__ import annotations

import json
import os
import socket
import time

import kvb
from kvb import _kvb

from . import pages as pg

output_name = pg.output_name


def _page_result(number, status, reason=None, page=None, output=None, size=None, seconds=0.0):
    return {
        "page": number, "status": status, "reason": reason,
        "width": page["width"] if page else None, "height": page["height"] if page else None,
        "xres": page["xres"] if page else None, "yres": page["yres"] if page else None,
        "hash": page["hash"] if page else None, "output": output, "output_size": size,
        "seconds": round(seconds, 6), "text": text_to_json(page.get("text")) if page else None,
    }


def text_to_json(text: dict | None) -> str | None:
    """A page's text fields (name: bytes) for the manifest: JSON, each value's bytes as Latin-1."""
    return json.dumps({k: v.decode("latin-1") for k, v in sorted(text.items())}) if text else None


def text_from_json(recorded: str | None) -> dict[str, bytes]:
    return {k: v.encode("latin-1") for k, v in json.loads(recorded).items()} if recorded else {}


def _second_decode_differs(page: dict, second) -> str | None:
    """Why the second decode of a TIFF page does not confirm the reader's pixels, or None."""
    if second is None:
        return "the second decode of the source (libtiff) does not reach this page"
    if isinstance(second, str):
        return f"the second decode of the source (libtiff) refuses the page: {second}"
    if second != (page["width"], page["height"], page["hash"]):
        return ("the tool's reader and libtiff decode the page to different pixels "
                f"({page['width']} x {page['height']}, {page['hash'][:16]}... against "
                f"{second[0]} x {second[1]}, {second[2][:16]}...)")
    return None


def convert_page(source, number: int, final: str, max_pixels: int, second=None, pillow_path=None) -> tuple[dict, int]:
    """Writes page number of source as KVB at final, proved; returns (the page, the file's size).

    The page streams from the source into a temporary file and is hashed on the way; the file is
    flushed, decoded again, compared with the page (and for a TIFF with the second decode,
    second) and only then renamed to final. PageError with the reason when any of it fails.
    """
    os.makedirs(os.path.dirname(final), exist_ok=True)
    temporary = pg.temporary_name(final)
    try:
        page = source.convert(number, temporary)
        if "error" in page:
            if pillow_path is None or page["damaged"]:
                raise pg.PageError(("damaged: " if page["damaged"] else "") + page["error"])
            packed, width, height, xres, yres = pg.pillow_page(pillow_path, page["error"], max_pixels)
            try:
                encoded = kvb.encode(packed, xres=xres, yres=yres, width=width)
            except ValueError as error:  # a field the file cannot hold: the module said so first
                raise pg.PageError(page["error"]) from error
            with open(temporary, "wb") as f:
                f.write(encoded)
            page = {"width": width, "height": height, "xres": xres, "yres": yres, "hash": pg.pixel_hash(packed)}
        elif source.format == "tiff":
            differs = _second_decode_differs(page, second)
            if differs:
                raise pg.PageError(differs)
        pg.flush_to_disk(temporary)
        found = pg.kvb_pixels(temporary, max_pixels)
        if found != (page["width"], page["height"], page["hash"]):
            raise pg.PageError(
                f"proof failed: the written file decodes to {found[0]} x {found[1]} pixels of hash "
                f"{found[2][:16]}..., the page has {page['width']} x {page['height']} of hash {page['hash'][:16]}...")
        size = os.stat(temporary).st_size
        os.replace(temporary, final)
    except BaseException:
        pg.remove_quietly(temporary)
        raise
    return page, size


def convert_source(src: str, dest: str, item: dict, max_pixels: int = kvb.MAX_PIXELS) -> dict:
    """Converts the pages item asks for (all when item["pages"] is None) of one source."""
    result = {"source": item["source"], "size": None, "mtime_ns": None, "pages": None, "error": None,
              "full": item["pages"] is None, "results": []}
    path = os.path.join(src, item["source"])
    source = _kvb.SourcePages(path, item["source"], max_pixels)
    result["size"], result["mtime_ns"] = source.size, source.mtime_ns
    if source.error is not None:
        result["error"] = source.error
        return result
    if source.format is None:
        result["error"] = "is no longer a PBM, PNG, TIFF or PDF file"
        return result
    counted = source.count()
    reached, broken = counted["pages"], counted["error"]
    single_image = source.format in ("png", "pnm")  # Pillow reads no TIFF page here, nor a PDF
    if reached == 0 and single_image:
        reached, broken = 1, None  # one image the readers refuse: Pillow has its say, or the reason stands
    if reached == 0:
        result["error"] = broken
        return result
    second_pages, chain = pg.check(path, max_pixels) if source.format == "tiff" else (None, None)
    # Pages beyond what a reader reaches: failed, and the count keeps them.
    count = reached
    if second_pages is not None:
        count = max(count, len(second_pages))
    tail = None  # (page, reason): the page after the last one reached, where the file breaks off
    if chain is not None and count <= len(second_pages):
        tail = (len(second_pages) + 1, f"the file breaks off after page {len(second_pages)}: {chain}")
    elif broken is not None and count == reached and "error" not in source.convert(reached):
        # The walk broke off after the last page it began, which reads whole: a page that is not there.
        tail = (reached + 1, f"the file breaks off after page {reached}: {broken}")
    if tail is not None:
        count += 1
    result["pages"] = count
    wanted = item["pages"]
    if (source.size, source.mtime_ns) != (item["size"], item["mtime_ns"]):
        wanted = None  # changed since the run looked at it: every page again
        result["full"] = True
    numbers = range(1, count + 1) if wanted is None else [n for n in wanted if 1 <= n <= count]
    pillow_path = path if single_image and count == 1 else None
    for number in numbers:
        started = time.perf_counter()
        if tail is not None and number == tail[0]:
            result["results"].append(_page_result(number, "failed", tail[1]))
            continue
        if number > reached:
            result["results"].append(_page_result(number, "failed", "the tool's reader does not reach this "
                                                  "page, which libtiff decodes"))
            continue
        second = None
        if second_pages is not None:
            second = second_pages[number - 1] if number <= len(second_pages) else chain
        output = output_name(item["base"], number, count)
        try:
            page, size = convert_page(source, number, os.path.join(dest, output), max_pixels, second, pillow_path)
            result["results"].append(_page_result(number, "done", None, page, output, size,
                                                  time.perf_counter() - started))
        except Exception as error:  # one page's fault never ends the batch
            reason = pg.reason_of(error)
            result["results"].append(_page_result(number, "failed", reason,
                                                  seconds=time.perf_counter() - started))
    if not source.unchanged():
        # Written to while it was read: nothing of it counts (its outputs stay until a rerun).
        result.update(error="the file changed while it was read; run again to convert it", results=[])
    return result


def convert_batch(job: dict) -> list[dict]:
    """The task: job = {"src", "dest", "max_pixels", "sources": [{"source", "size", "mtime_ns", "pages", "base"}]}."""
    limit = job.get("max_pixels", kvb.MAX_PIXELS)
    return [convert_source(job["src"], job["dest"], item, limit) for item in job["sources"]]


# ---- Restore -------------------------------------------------------------------------------------


def restore_source(dest: str, out: str, item: dict, max_pixels: int = kvb.MAX_PIXELS) -> dict:
    """Writes out/item["target"] as a multi-page TIFF (Group 4) from the source's KVB pages.

    The TIFF is written by the tool's TIFF writer (min-is-white, Group 4, the resolution, page
    numbers), a KVB file at a time. Every KVB page is checked against the manifest's hash before
    it is used, and the TIFF is read back by both decodes and every page checked again before
    it is renamed into place. A target NAME.pdf (--restore --pdf) is written by the tool's PDF
    writer instead, a Group 4 image a page, and read back by its PDF reader.
    """
    result = {"source": item["source"], "target": item["target"], "error": None, "size": None, "pages": 0,
              "unchanged": False, "seconds": 0.0}
    started = time.perf_counter()
    final = os.path.join(out, item["target"])
    expected = [(e["width"], e["height"], e["hash"]) for e in item["pages"]]
    as_pdf = item["target"].endswith(".pdf")  # --restore --pdf
    prove = pg.pdf_proof if as_pdf else pg.tiff_proof
    try:
        if os.path.lexists(final):
            # A run that was stopped, or a file of someone else's: never replaced.
            if not os.path.isfile(final) or prove(final, expected, max_pixels) is not None:
                raise pg.PageError(f"{item['target']} exists in the restore folder with other pixels; "
                                   "not replaced")
            result["unchanged"] = True
            return result
        paths = []
        for entry in item["pages"]:
            path = os.path.join(dest, entry["output"])
            try:
                found = pg.kvb_pixels(path, max_pixels)
            except (kvb.KvbError, OSError) as error:
                raise pg.PageError(f"{entry['output']}: {error}") from error
            if found != (entry["width"], entry["height"], entry["hash"]):
                raise pg.PageError(f"{entry['output']}: its pixels are not the ones the manifest recorded")
            paths.append(path)
        os.makedirs(os.path.dirname(final), exist_ok=True)
        temporary = pg.temporary_name(final)
        try:
            if as_pdf:
                title = os.path.splitext(os.path.basename(item["target"]))[0]
                failed = _kvb.write_pdf(temporary, paths, title, max_pixels)
            else:
                texts = [text_from_json(entry.get("text")) for entry in item["pages"]]
                failed = _kvb.write_tiff(temporary, paths, max_pixels, texts)
            if failed is not None:
                raise pg.PageError(failed.replace(temporary, item["target"]))
            why = prove(temporary, expected, max_pixels)
            if why is not None:
                raise pg.PageError(f"proof failed: {why}")
            result["size"] = os.stat(temporary).st_size
            os.replace(temporary, final)
        except BaseException:
            pg.remove_quietly(temporary)
            raise
        result["pages"] = len(paths)
    except Exception as error:  # one source's fault never ends the batch
        result["error"] = pg.reason_of(error)
    finally:
        result["seconds"] = time.perf_counter() - started
    return result


def restore_batch(job: dict) -> list[dict]:
    """The task: job = {"dest", "out", "max_pixels", "sources": [{"source", "target", "pages": [...]}]}."""
    limit = job.get("max_pixels", kvb.MAX_PIXELS)
    return [restore_source(job["dest"], job["out"], item, limit) for item in job["sources"]]


# ---- Checks ----------------------------------------------------------------------------------------


def probe(src: str | None, dest: str) -> dict:
    """What a worker sees: whether it can read src and write dest, and its host name."""
    found = {"host": socket.gethostname(), "pid": os.getpid(), "problems": []}
    if src is not None and not os.access(src, os.R_OK | os.X_OK):
        found["problems"].append(f"cannot read {src}")
    if not os.access(dest, os.W_OK | os.X_OK):
        found["problems"].append(f"cannot write {dest}")
    return found
