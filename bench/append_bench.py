#!/usr/bin/python3
"""Appending one 1728 x 2200 1-bit page to a DCX file of about 200 MB, against cp of the same
file (to a new file, over an existing copy, and either followed by a sync of the copy), in
the same run. Prints medians of several runs and their ratios, and the peak memory of the
appending process for the large file and for a file holding only the signature.

TMPDIR is a folder beside the files (the same file system, where the finished file is
renamed into place) unless --tmpdir names a folder to make it in (another file system, say
/dev/shm, where the finished file is copied beside the target).

    taskset -c 8 /usr/bin/python3 bench/append_bench.py [--bench build/bin/append_bench]
        [--runs 5] [--tmpdir /dev/shm]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIGNATURE = 987654321


def build_dcx(path, page, size):
    """A DCX file of copies of `page`, about `size` bytes long."""
    pages = max(1, size // len(page))
    table = 4 * (pages + 2)
    with open(path, "wb") as out:
        out.write(struct.pack("<I", SIGNATURE))
        out.write(struct.pack(f"<{pages}I", *(table + i * len(page) for i in range(pages))))
        out.write(struct.pack("<I", 0))
        for _ in range(pages):
            out.write(page)
    return pages


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - start


def run_append(bench, target):
    start = time.perf_counter()
    out = subprocess.run([bench, target], check=True, capture_output=True, text=True).stdout
    wall = time.perf_counter() - start
    fields = dict(item.split("=") for item in out.split())
    if fields["ok"] != "1":
        sys.exit("append failed")
    return float(fields["seconds"]), wall, int(fields["peak_before_kib"]), int(fields["peak_after_kib"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bin", "append_bench"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=200_000_000)
    parser.add_argument("--tmpdir", help="make TMPDIR inside this folder")
    parser.add_argument("--page", default=os.path.join(ROOT, "..", "shared", "corpus", "allegro5", "mysha.pcx"))
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="append-bench-", dir=os.environ.get("BENCH_DIR"))
    if args.tmpdir:
        env_tmp = tempfile.mkdtemp(prefix="append-bench-tmp-", dir=args.tmpdir)
    else:
        env_tmp = os.path.join(work, "tmp")
        os.mkdir(env_tmp)
    os.environ["TMPDIR"] = env_tmp
    try:
        with open(args.page, "rb") as f:
            page = f.read()
        big = os.path.join(work, "big.dcx")
        pages = build_dcx(big, page, args.size)
        tiny = os.path.join(work, "tiny.dcx")
        copy = os.path.join(work, "copy.dcx")
        target = os.path.join(work, "target.dcx")
        size = os.path.getsize(big)
        same_fs = os.stat(env_tmp).st_dev == os.stat(work).st_dev
        print(f"existing file: {size} bytes, {pages} pages; {args.runs} runs; TMPDIR {env_tmp} "
              f"({'the same' if same_fs else 'another'} file system); "
              f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

        cp, cp_over, cp_sync, cp_over_sync, call, wall = [], [], [], [], [], []
        peak_big, grow_big, peak_tiny = [], [], []
        for _ in range(args.runs):
            os.sync()
            cp.append(timed(["cp", big, copy]))
            os.sync()
            cp_over.append(timed(["cp", big, copy]))  # over the file just made, as a replacement
            os.remove(copy)
            os.sync()
            cp_sync.append(timed(["sh", "-c", f'cp "{big}" "{copy}" && sync "{copy}"']))
            os.sync()
            # Over the copy just made: the old blocks are freed, as a replacement frees them.
            cp_over_sync.append(timed(["sh", "-c", f'cp "{big}" "{copy}" && sync "{copy}"']))
            os.remove(copy)
            shutil.copyfile(big, target)
            os.sync()
            seconds, process, before, after = run_append(args.bench, target)
            call.append(seconds)
            wall.append(process)
            peak_big.append(after)
            grow_big.append(after - before)
            os.remove(target)
            with open(tiny, "wb") as f:
                f.write(struct.pack("<I", SIGNATURE))
            peak_tiny.append(run_append(args.bench, tiny)[3])
        leftovers = os.listdir(env_tmp)

        med = statistics.median
        print(f"cp                       median {med(cp):.3f} s  runs {[round(x, 3) for x in cp]}")
        print(f"cp over an existing copy median {med(cp_over):.3f} s  runs {[round(x, 3) for x in cp_over]}")
        print(f"cp + sync of the copy    median {med(cp_sync):.3f} s  runs {[round(x, 3) for x in cp_sync]}")
        print(f"cp over + sync           median {med(cp_over_sync):.3f} s  runs {[round(x, 3) for x in cp_over_sync]}")
        print(f"AppendPages (the call)   median {med(call):.3f} s  runs {[round(x, 3) for x in call]}")
        print(f"append process (wall)    median {med(wall):.3f} s")
        print(f"ratio call / cp          {med(call) / med(cp):.2f}")
        print(f"ratio process / cp       {med(wall) / med(cp):.2f}")
        print(f"ratio call / cp over     {med(call) / med(cp_over):.2f}")
        print(f"ratio call / (cp + sync) {med(call) / med(cp_sync):.2f}")
        print(f"ratio call / (cp over + sync) {med(call) / med(cp_over_sync):.2f}")
        print(f"load average after       {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print(f"peak memory, 200 MB file {max(peak_big) / 1024:.1f} MiB "
              f"(grew by {max(grow_big) / 1024:.1f} MiB during the call)")
        print(f"peak memory, 4-byte file {max(peak_tiny) / 1024:.1f} MiB")
        print(f"peak memory growth with the file size {(max(peak_big) - max(peak_tiny)) / 1024:.1f} MiB")
        if leftovers:
            print(f"left in TMPDIR: {leftovers}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if args.tmpdir:
            shutil.rmtree(env_tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
