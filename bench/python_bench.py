#!/usr/bin/python3
"""The Python package against Pillow's own PCX plugin, in the same run, pinned to one
processor, the sides taking turns round by round (medians):

- Image.open(...).load() of the 4096 x 4096 photo mosaic at 24 bits and at 8 bits (quantized by
  Pillow): ours (pcxfilter.pillow) and Pillow's own plugin, each giving the same mode;
- saving that 24-bit picture as PCX: ours and Pillow's own writer;
- a Dask run converting a folder of 1024 x 1024 photos (PNG) to PCX with 1 and with 2 worker
  processes, each pinned to a processor of its own: throughput and its ratio.

    /usr/bin/python3 bench/python_bench.py [--lib build/bin/libpcx.so.0] [--cpu N] [--runs 5]
"""
import argparse
import io
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "python"))


def timed(f, repeat=3):
    best = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best.append(time.perf_counter() - t)
    return statistics.median(best)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", default=os.path.join(ROOT, "build", "bin", "libpcx.so.0"))
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--files", type=int, default=24)
    ap.add_argument("--no-dask", action="store_true")
    args = ap.parse_args()
    os.environ.setdefault("PCXFILTER_LIBPCX", os.path.abspath(args.lib))

    from PIL import Image, PcxImagePlugin
    from load_bench import photo_mosaic
    import pcxfilter
    import pcxfilter.pillow  # noqa: F401  (ours take the PCX identifiers)

    tmp = tempfile.mkdtemp(prefix="python-bench-")
    mosaic = photo_mosaic(4096)
    files = {"24-bit 4096²": os.path.join(tmp, "photo24.pcx"),
             "8-bit 4096²": os.path.join(tmp, "photo8.pcx")}
    for name, im in (("24-bit 4096²", mosaic), ("8-bit 4096²", mosaic.quantize(256))):
        with open(files[name], "wb") as f:
            im.encoderinfo = {}
            PcxImagePlugin._save(im, f, files[name])

    os.sched_setaffinity(0, {args.cpu})
    print(f"pcxfilter {pcxfilter.library_version()} on processor {args.cpu}, "
          f"load average {os.getloadavg()[0]:.1f}; medians of {args.runs} rounds")

    def pillow_load(path):
        with open(path, "rb") as f:
            im = PcxImagePlugin.PcxImageFile(f, path)
            im.load()
            return im.mode

    def our_load(path):
        with Image.open(path) as im:
            im.load()
            return im.mode

    print(f"{'load':<14} {'ours ms':>9} {'Pillow ms':>10} {'Pillow/ours':>12}  mode")
    for name, path in files.items():
        assert pillow_load(path) == our_load(path)
        o, p = [], []
        for _ in range(args.runs):
            o.append(timed(lambda: our_load(path)))
            p.append(timed(lambda: pillow_load(path)))
        mo, mp = statistics.median(o) * 1e3, statistics.median(p) * 1e3
        print(f"{name:<14} {mo:9.1f} {mp:10.1f} {mp / mo:11.2f}×  {our_load(path)}")

    def pillow_save():
        out = io.BytesIO()
        mosaic.encoderinfo = {}
        PcxImagePlugin._save(mosaic, out, "")

    def our_save():
        mosaic.save(io.BytesIO(), format="PCX")

    o, p = [], []
    for _ in range(args.runs):
        o.append(timed(our_save))
        p.append(timed(pillow_save))
    mo, mp = statistics.median(o) * 1e3, statistics.median(p) * 1e3
    print(f"{'save 24-bit':<14} {mo:9.1f} {mp:10.1f} {mp / mo:11.2f}×  RGB")

    if args.no_dask:
        return
    from dask.distributed import Client, LocalCluster, wait
    os.sched_setaffinity(0, os.sched_getaffinity(0) | set(range(os.cpu_count())))
    folder = os.path.join(tmp, "photos")
    os.makedirs(folder)
    sources = []
    for k in range(args.files):
        path = os.path.join(folder, f"p{k:03d}.png")
        mosaic.crop(((k % 4) * 1024, (k // 4 % 4) * 1024, (k % 4 + 1) * 1024,
                     (k // 4 % 4 + 1) * 1024)).save(path, compress_level=1)
        sources.append(path)
    env = os.environ.get("PYTHONPATH", "")
    os.environ["PYTHONPATH"] = os.path.join(ROOT, "python") + (os.pathsep + env if env else "")
    cpus = sorted(os.sched_getaffinity(0))
    rates = {}
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            # One processor per worker, so that the two runs differ only in their workers.
            pids = client.run(os.getpid)
            for i, pid in enumerate(pids.values()):
                os.sched_setaffinity(pid, {cpus[-1 - i]})
            wait(client.map(pcxfilter.convert, sources[:2], [s + ".warm.pcx" for s in sources[:2]]))
            t = time.perf_counter()
            futures = client.map(pcxfilter.convert, sources,
                                 [s[:-4] + f".{workers}.pcx" for s in sources], pure=False)
            wait(futures)
            rates[workers] = len(sources) / (time.perf_counter() - t)
    print(f"Dask: {rates[1]:.1f} files/s with 1 worker, {rates[2]:.1f} with 2: "
          f"{rates[2] / rates[1]:.2f}×")


if __name__ == "__main__":
    main()
