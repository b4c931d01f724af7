#!/usr/bin/python3
"""Qt plugin reading benchmark. Builds the loading benchmark's files (bench/load_bench.py: photo
mosaics of 4096 x 4096 at 24 and 8 bits, a 1-bit 8192 x 8192 document, a DCX of 100 fax pages)
and times, in one process pinned to one processor and taking turns (bench/qt_read_bench.cpp):

- libpcx: pcx_open_path and pcx_decode_page into a fresh buffer, in the form the plugin asks
  for (palette indices for paletted pages, 32-bit pixels otherwise);
- qt: QImageReader::read through our plugin, every page;
- kde: KDE's kimg_pcx plugin (Qt 5 only), where it reads the file.

Medians over the rounds; prints the ratios against the targets: the plugin within 1.2x libpcx
on the 4096 x 4096 files, faster than KDE's plugin on every file it reads.

    /usr/bin/python3 bench/qt_read_bench.py [--build build] [--rounds 7] [--cpu N] [--keep DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load_bench  # noqa: E402

KDE = "/usr/lib/x86_64-linux-gnu/qt5/plugins/imageformats/kimg_pcx.so"
FILES = [("24-bit 4096x4096 photo", "photo24_4096.pcx", 1.2),
         ("8-bit 4096x4096 photo", "photo8_4096.pcx", 1.2),
         ("1-bit 8192x8192 document", "doc1_8192.pcx", None),
         ("DCX 100 fax pages", "fax2200_100.dcx", None)]


def build_files(work):
    def built(name, make):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            print("building", name, flush=True)
            make(path + ".part")
            os.replace(path + ".part", path)
        return path

    photo = load_bench.photo_mosaic(4096)
    built("photo24_4096.pcx", lambda out: photo.save(out, format="PCX"))
    built("photo8_4096.pcx", lambda out: photo.quantize(256).save(out, format="PCX"))
    built("doc1_8192.pcx", lambda out: load_bench.document(0, 8192, 8192).save(out, format="PCX"))
    built("fax2200_100.dcx", lambda out: load_bench.fax_dcx(out, 100, 1728, 2200))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(load_bench.ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpu", type=int, help="processor to pin to (default: the last allowed)")
    ap.add_argument("--keep", metavar="DIR", help="build the files in DIR (unless there), keep them")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="qt-bench-", dir=os.environ.get("BENCH_DIR")) as tmp:
        work = args.keep or tmp
        os.makedirs(work, exist_ok=True)
        # In a process of its own, so that the harness does not start beside a large heap.
        subprocess.run([sys.executable, os.path.abspath(__file__), "--build-files", work],
                       check=True)
        cpu = load_bench.pin(args.cpu)
        print("pinned to processor %d; medians of %d rounds, each the median of 3 reads"
              % (cpu, args.rounds))
        for major in (5, 6):
            harness = os.path.join(args.build, "bin", "qt%d_read_bench" % major)
            if not os.path.exists(harness):
                print("Qt %d: no harness at %s (skipped)" % (major, harness))
                continue
            plugins = os.path.join(args.build, "qt%d" % major, "plugins")
            kde = KDE if major == 5 and os.path.exists(KDE) else "-"
            out = subprocess.run([harness, plugins, kde, str(args.rounds)]
                                 + [os.path.join(work, f) for _, f, _ in FILES],
                                 check=True, capture_output=True, text=True,
                                 env=dict(os.environ, QT_QPA_PLATFORM="offscreen")).stdout
            ms = {}
            for line in out.splitlines():
                path, side, value = line.split("\t")
                ms[(os.path.basename(path), side)] = None if value == "-" else float(value)
            print("\nQt %d" % major)
            print("%-26s %9s %9s %9s %8s %8s" % ("file", "libpcx ms", "qt ms", "kde ms",
                                                  "qt/lib", "kde/qt"))
            for name, f, target in FILES:
                lib, qt, kd = ms.get((f, "libpcx")), ms.get((f, "qt")), ms.get((f, "kde"))
                fmt = lambda v: "%9.2f" % v if v is not None else "%9s" % "-"  # noqa: E731
                ratio = qt / lib if qt and lib else None
                over = kd / qt if kd and qt else None
                print("%-26s %s %s %s %8s %8s" % (
                    name, fmt(lib), fmt(qt), fmt(kd),
                    "%.3f" % ratio if ratio else "-", "%.2f" % over if over else "-"))
                if target and ratio:
                    print("  plugin over libpcx %.3fx (target %.1fx: %s)"
                          % (ratio, target, "met" if ratio <= target else "NOT met"))
                if over:
                    print("  KDE over the plugin %.2fx (target above 1: %s)"
                          % (over, "met" if over > 1 else "NOT met"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--build-files":
        build_files(sys.argv[2])
    else:
        main()
