#!/usr/bin/python3
"""libpcx against the module, in the same run. Builds its files as bench/load_bench.py does
(photo mosaics at 24 and 8 bits, a 1-bit document, a DCX of 100 fax pages of 1728 x 2200) and
runs bench/libpcx_bench.cpp pinned to one processor, which takes turns, round by round, between
the module's LoadImageData and libpcx decoding every page to BGRA32 and to INDEX8 into fresh
buffers. It prints the medians and the ratios libpcx BGRA / module (goal: at most 1.05) and
INDEX8 / BGRA (goal: below 1), then writes a 100-page fax DCX page by page through libpcx, as
indices and as BGRA pixels through the quantizer, and prints the peak memory the writing took
in pages of the caller's buffer (goal: below 2), and last saves the 4096 x 4096 photo mosaic at
24 bits, the module's SaveImageData of BGRA pixels against libpcx's pcx_add_rgb + pcx_finish of
the same pixels as BGRA32, RGBA32 and RGB24 to a path (written aside, synced and renamed), and
as RGBA32 to a descriptor and to a callback into memory, in turns within each round.

    /usr/bin/python3 bench/libpcx_bench.py [--bench build/bin/libpcx_bench] [--runs 9]
        [--cpu N] [--keep DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load_bench  # noqa: E402  (the file builders)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fields(line):
    return dict(f.split("=", 1) for f in line.split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bin", "libpcx_bench"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--keep", metavar="DIR")
    args = parser.parse_args()
    if not os.path.exists(args.bench):
        sys.exit("no harness at %s (build the libpcx_bench target)" % args.bench)
    with tempfile.TemporaryDirectory(prefix="libpcx-bench-") as tmp:
        work = args.keep or tmp
        os.makedirs(work, exist_ok=True)

        def built(name, make):
            path = os.path.join(work, name)
            if not os.path.exists(path):
                make(path + ".part")
                os.replace(path + ".part", path)
            return path

        photo = load_bench.photo_mosaic(2048)
        files = [
            built("photo24_2048.pcx", lambda out: photo.save(out, format="PCX")),
            built("photo8_2048.pcx", lambda out: photo.quantize(256).save(out, format="PCX")),
            built("doc1_4096.pcx",
                  lambda out: load_bench.document(0, 4096, 4096).save(out, format="PCX")),
            built("fax2200_100.dcx", lambda out: load_bench.fax_dcx(out, 100, 1728, 2200)),
        ]
        pin = ["taskset", "-c", str(args.cpu)]
        print("load %.2f; pinned to cpu %d; medians of %d rounds" %
              (os.getloadavg()[0], args.cpu, args.runs))
        print("%-18s %10s %10s %10s %12s %12s" %
              ("file", "module ms", "BGRA ms", "INDEX8 ms", "BGRA/module", "INDEX8/BGRA"))
        for f in files:
            out = subprocess.run(pin + [args.bench, "--runs", str(args.runs), f],
                                 capture_output=True, text=True, check=True).stdout
            r = fields(out.strip())
            module, bgra, index = (float(r[k]) for k in ("module_s", "bgra_s", "index_s"))
            print("%-18s %10.2f %10.2f %10s %12.3f %12s" % (
                os.path.basename(f), module * 1e3, bgra * 1e3,
                "%.2f" % (index * 1e3) if index >= 0 else "-", bgra / module,
                "%.3f" % (index / bgra) if index >= 0 else "-"))

        print()
        print("%-28s %12s %10s %12s %8s" % ("100-page fax DCX, page by page", "page MiB",
                                              "write s", "peak MiB", "pages"))
        for kind in ("indices", "rgb"):
            out_path = os.path.join(work, "written.dcx")
            out = subprocess.run(
                pin + [args.bench, "--write-dcx", out_path, "--from", files[3], "--pages", "100"]
                + (["--rgb"] if kind == "rgb" else []),
                capture_output=True, text=True, check=True).stdout
            r = fields(out.strip())
            page = int(r["page_bytes"])
            peak = (int(r["rss_peak_kib"]) - int(r["rss_start_kib"])) * 1024
            print("%-28s %12.2f %10.2f %12.2f %8.2f" % (
                "as " + ("indices" if kind == "indices" else "BGRA, quantized to 1 bit"),
                page / 2**20, float(r["write_s"]), peak / 2**20, peak / page))
            os.remove(out_path)

        print()
        big = built("photo24_4096.pcx",
                    lambda out: load_bench.photo_mosaic(4096).save(out, format="PCX"))
        out = subprocess.run(
            pin + [args.bench, "--save", os.path.join(work, "saved.pcx"), "--runs",
                   str(args.runs), big], capture_output=True, text=True, check=True).stdout
        r = fields(out.strip())
        module = float(r["module_s"])
        print("%-34s %10s %14s" % ("save 24-bit 4096² photo", "ms", "libpcx/module"))
        print("%-34s %10.2f %14s" % ("module SaveImageData (BGRA)", module * 1e3, "-"))
        for key, name in (("bgra_s", "libpcx BGRA32 to a path"),
                          ("rgba_s", "libpcx RGBA32 to a path"),
                          ("rgb_s", "libpcx RGB24 to a path"),
                          ("rgba_fd_s", "libpcx RGBA32 to a descriptor"),
                          ("rgba_callback_s", "libpcx RGBA32 to a callback")):
            t = float(r[key])
            print("%-34s %10.2f %14.3f" % (name, t * 1e3, t / module))


if __name__ == "__main__":
    main()
