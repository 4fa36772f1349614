# SPDX-License-Identifier: Apache-2.0
"""Peak memory of each toolkit loader on a 20000 x 30000 page, against the
toolkit's own pixel buffer (a benchmark: scripts/bench --loaders).

Each case runs as a process under /usr/bin/time -v, once on the fax page
ccitt1 (1728 x 2376) and once on the big page; what the loader adds is the
growth of the peak from the one to the other less the growth of the
toolkit's buffer, which the toolkit sizes itself:

  GDK-Pixbuf  RGB, 3 bytes a pixel, rows padded to 4 bytes (a thumbnail's
              pixbuf for the thumbnailer: the loader decodes to its size)
  Qt          Format_Mono, 1 bit a pixel, rows padded to 4 bytes
  ImageMagick its Q16 pixel cache: 8 bytes a pixel and a 2-byte palette index
  libvips     none: regions stream through

    bench/loaders_bench.py BUILD [--skip-imagemagick]
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PAGES = {"ccitt1": (1728, 2376), "big": (20000, 30000)}


def peak_kib(command, env):
    result = subprocess.run(["/usr/bin/time", "-v", *map(str, command)], capture_output=True,
                            text=True, env=env)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}\n{result.stderr[-2000:]}")
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))


def stride(width, bytes_per_pixel, align=4):
    return (width * bytes_per_pixel + align - 1) // align * align


def pixbuf(w, h):
    return stride(w, 3) * h


def thumbnail(w, h, side=256):
    """The pixbuf of a thumbnail: the loader decodes to that size."""
    scale = side / max(w, h)
    return pixbuf(max(1, round(w * scale)), max(1, round(h * scale)))


def mono(w, h):
    return (w + 31) // 32 * 4 * h


def magick_cache(w, h):
    return 10 * w * h


def streams(w, h):
    return 0


def gdk_env(build, work):
    loader = build / "lib/loaders/gdk-pixbuf/libpixbufloader-kvb.so"
    system = subprocess.run(["pkg-config", "--variable=gdk_pixbuf_moduledir", "gdk-pixbuf-2.0"],
                            capture_output=True, text=True).stdout.strip()
    query = subprocess.run(["pkg-config", "--variable=gdk_pixbuf_query_loaders", "gdk-pixbuf-2.0"],
                           capture_output=True, text=True).stdout.strip()
    modules = sorted(Path(system).glob("*.so")) + [loader]
    cache = work / "loaders.cache"
    cache.write_text(subprocess.run([query, *map(str, modules)], capture_output=True, text=True,
                                    check=True).stdout)
    packages = work / "mime/packages"
    packages.mkdir(parents=True)
    (packages / "kvb.xml").write_bytes((ROOT / "src/loaders/mime/kvb.xml").read_bytes())
    subprocess.run(["update-mime-database", work / "mime"], check=True, capture_output=True)
    return {"GDK_PIXBUF_MODULE_FILE": str(cache), "XDG_DATA_DIRS": f"{work}:/usr/share"}


def vips_env(build, work):
    home = work / "vips"
    said = subprocess.run(["vips", "--vips-config"], capture_output=True, text=True,
                          env=dict(os.environ, VIPSHOME=str(home), VIPS_INFO="1"))
    libdir = Path(re.search(r"libdir = (.*)", said.stdout + said.stderr).group(1).strip())
    series = re.search(r"(\d+\.\d+)", subprocess.run(["vips", "--version"], capture_output=True,
                                                      text=True).stdout).group(1)
    modules = libdir / f"vips-modules-{series}"
    modules.mkdir(parents=True)
    (modules / "vips-kvb.so").symlink_to(build / "lib/loaders/vips/vips-kvb.so")
    return {"VIPSHOME": str(home)}


def magick_env(build, work):
    coders = subprocess.run(["convert", "-list", "configure"], capture_output=True, text=True).stdout
    coders = re.search(r"^CODER_PATH\s+(.*)$", coders, re.M).group(1).strip()
    policy = work / "magick"
    policy.mkdir()
    # Room for the big page in memory; Debian's policy caps widths at 16000.
    (policy / "policy.xml").write_text(
        '<policymap><policy domain="resource" name="width" value="64KP"/>'
        '<policy domain="resource" name="height" value="64KP"/>'
        '<policy domain="resource" name="area" value="4GP"/>'
        '<policy domain="resource" name="memory" value="16GiB"/>'
        '<policy domain="resource" name="map" value="16GiB"/></policymap>')
    return {"MAGICK_CODER_MODULE_PATH": f"{build}/lib/loaders/imagemagick:{coders}",
            "MAGICK_CONFIGURE_PATH": str(policy)}


def cases(build, work, skip_magick):
    python = "/usr/bin/python3"
    gi_import = ("import sys, gi; gi.require_version('GdkPixbuf', '2.0');"
              "from gi.repository import GdkPixbuf;")
    whole = gi_import + "GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])"
    chunks = gi_import + ("l = GdkPixbuf.PixbufLoader.new_with_type('kvb'); f = open(sys.argv[1], 'rb');"
                       "[l.write(b) for b in iter(lambda: f.read(1000), b'')]; l.close()")
    gdk = gdk_env(build, work)
    yield "GDK-Pixbuf", "Pixbuf.new_from_file", gdk, pixbuf, lambda p: [python, "-c", whole, p]
    yield ("GDK-Pixbuf", "PixbufLoader, 1000-byte chunks", gdk, pixbuf,
           lambda p: [python, "-c", chunks, p])
    yield ("GDK-Pixbuf", "gdk-pixbuf-thumbnailer -s 256", gdk, thumbnail,
           lambda p: ["gdk-pixbuf-thumbnailer", "-s", "256", p, work / "thumb.png"])
    qt = {"QT_QPA_PLATFORM": "offscreen", "QT_PLUGIN_PATH": str(build / "lib/loaders/qt"),
          "QT_IMAGEIO_MAXALLOC": "4096", "XDG_RUNTIME_DIR": str(work)}
    yield "Qt", "QImageReader::read", qt, mono, lambda p: [build / "bin/kvb_qt_probe", "read", p, "/dev/null"]
    if not skip_magick:
        magick = magick_env(build, work)
        yield ("ImageMagick", "convert PAGE null:", magick, magick_cache,
               lambda p: ["convert", p, "null:"])
    vips = vips_env(build, work)
    yield ("libvips", "vips copy PAGE out.v", vips, streams,
           lambda p: ["vips", "copy", p, work / "out.v"])
    # libvips' own PNG loader on the same pages, for what libvips itself needs.
    for name in PAGES:
        png = work / f"{name}.png"
        subprocess.run(["vips", "copy", build / "loaders-fixtures" / f"{name}.kvb", png],
                       check=True, env=dict(os.environ, **vips))
    yield ("libvips", "(reference: its PNG loader, same pages)", vips, streams,
           lambda p: ["vips", "copy", work / f"{p.stem}.png", work / "out.v"])
    yield ("libvips", "vips copy PAGE out.kvb (load and save)", vips, streams,
           lambda p: ["vips", "copy", p, work / "out.kvb"])
    yield ("libvips", "vipsthumbnail -s 256", vips, streams,
           lambda p: ["vipsthumbnail", p, "-s", "256", "-o", work / "thumb-vips.png"])


def main():
    build = Path(sys.argv[1]).resolve()
    skip_magick = "--skip-imagemagick" in sys.argv[2:]
    fixtures = build / "loaders-fixtures"
    if not (fixtures / "big.kvb").exists():
        subprocess.run([sys.executable, ROOT / "tests/loaders/fixtures.py", fixtures], check=True,
                       env=dict(os.environ, KVB=str(build / "bin/kvb")))
    work = Path(tempfile.mkdtemp(prefix="kvb-loaders-bench-"))
    atexit.register(shutil.rmtree, work, ignore_errors=True)
    print("| toolkit | operation | peak, fax page | peak, 20000 x 30000 | toolkit's buffer | "
          "loader beyond it |")
    print("|---|---|---|---|---|---|")
    for toolkit, operation, extra, buffer, command in cases(build, work, skip_magick):
        env = dict(os.environ, **extra)
        small, big = (peak_kib(command(fixtures / f"{name}.kvb"), env) for name in PAGES)
        grown = (buffer(*PAGES["big"]) - buffer(*PAGES["ccitt1"])) / 2**20
        beyond = (big - small) / 1024 - grown
        print(f"| {toolkit} | {operation} | {small / 1024:.0f} MB | {big / 1024:.0f} MB | "
              f"{buffer(*PAGES['big']) / 2**20:.1f} MB | {beyond:+.1f} MB |")


if __name__ == "__main__":
    main()
