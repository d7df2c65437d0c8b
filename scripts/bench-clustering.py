#!/usr/bin/python3
"""Speaker-clustering pass against the NumPy/SciPy reference, on the same data.

    /usr/bin/python3 scripts/bench-clustering.py [--build build] [--sizes 100,1000,5000]

For each size N (embeddings of 256 values) the script writes one data set
(N / 4 chunks of 20 frames with 4 local speakers each, every speaker alone in
5 frames, drawn from 16 speakers with Gaussian noise; fixed seed) and then, in
the same run:

  1. times our pass with qv-bench (benchmark "ClusteringPass/N", one size per
     process) and reads its peak resident memory and the pass's growth over
     the memory before it;
  2. times the reference pass (SciPy's pdist, centroid linkage, fcluster and
     linear_sum_assignment with the NumPy transcription of the PLDA transform
     and VBx in tests/diarization/make-reference.py) in a fresh Python
     process, with the same two memory figures;
  3. checks that both give the same labels.

Steps 1 and 2 alternate for a few rounds (--rounds) and the fastest pass of
each side counts, since the machine may be busy with other work.

It prints one table and exits with status 1 when the labels differ or our
pass is not faster at every size. The last lines give the size of the
condensed distance matrix, the largest count that fits in 24 GiB, and the
growth of time and memory between sizes.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHUNK_SPEAKERS, FRAMES, DIM, SPEAKERS, NOISE = 4, 20, 256, 16, 0.5


def resident_kib():
    values = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def write_data(folder, n):
    import numpy as np
    rng = np.random.default_rng(1234 + n)
    C, S, F, D = n // CHUNK_SPEAKERS, CHUNK_SPEAKERS, FRAMES, DIM
    centers = rng.standard_normal((SPEAKERS, D))
    emb = np.zeros((C, S, D), np.float32)
    seg = np.zeros((C, F, S), np.float32)
    for c in range(C):
        who = rng.choice(SPEAKERS, size=S, replace=False)
        for s in range(S):
            emb[c, s] = centers[who[s]] + NOISE * rng.standard_normal(D)
            seg[c, 5 * s:5 * s + 5, s] = 1.0
    with open(os.path.join(folder, "clustering-%d.bin" % n), "wb") as out:
        out.write(np.array([C, F, S, D], np.int32).tobytes())
        out.write(emb.tobytes())
        out.write(seg.tobytes())


def read_data(folder, n):
    import numpy as np
    raw = open(os.path.join(folder, "clustering-%d.bin" % n), "rb").read()
    C, F, S, D = (int(v) for v in np.frombuffer(raw[:16], np.int32))
    emb = np.frombuffer(raw[16:16 + 4 * C * S * D], np.float32)
    seg = np.frombuffer(raw[16 + 4 * C * S * D:], np.float32)
    return C, F, S, D, emb, seg


def reference_main(folder, n, repeats):
    """Child process: the reference pass, timed, with its memory figures."""
    import importlib.util
    import numpy as np

    def load(name, path):
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    ref = load("reference", os.path.join(ROOT, "tests", "diarization", "make-reference.py"))
    model = ref.builtin_model(ref.load_tables(os.path.join(ROOT, "scripts", "gen-plda-tables.py")))
    C, F, S, D, emb, seg = read_data(folder, n)
    before, _ = resident_kib()
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        hard, info = ref.clustering_pass(model, C, F, S, D, emb, seg)
        times.append(time.perf_counter() - started)
    _, peak = resident_kib()
    np.asarray(hard, np.int8).tofile(os.path.join(folder, "reference-labels-%d.bin" % n))
    json.dump({"seconds": min(times), "repeats": repeats, "clusters": info.get("K", 0),
               "peak_rss_MiB": peak / 1024.0, "pass_peak_MiB": (peak - before) / 1024.0}, sys.stdout)


def run_ours(bench, folder, n):
    env = dict(os.environ, QV_BENCH_CLUSTERING_DATA=folder)
    out = subprocess.run([bench, "--benchmark_filter=^BM_ClusteringPass/%d/" % n, "--benchmark_format=json",
                          "--benchmark_min_time=0.5", "--benchmark_repetitions=3"],
                         env=env, check=True, capture_output=True, text=True).stdout
    runs = [r for r in json.loads(out)["benchmarks"] if r.get("run_type") == "iteration"]
    best = min(runs, key=lambda r: r["real_time"])
    scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[best["time_unit"]]
    return {"seconds": best["real_time"] * scale, "repeats": sum(r["iterations"] for r in runs),
            "clusters": best["clusters"], "peak_rss_MiB": best["peak_rss_MiB"],
            "pass_peak_MiB": best["pass_peak_MiB"]}


def run_reference(folder, n, repeats):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--reference", folder, str(n), str(repeats)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def best_of(runs):
    """The fastest run's figures (the machine may be busy), with the largest peak memory seen."""
    best = dict(min(runs, key=lambda r: r["seconds"]))
    best["peak_rss_MiB"] = max(r["peak_rss_MiB"] for r in runs)
    best["pass_peak_MiB"] = max(r["pass_peak_MiB"] for r in runs)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sizes", default="100,1000,5000")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds per size; the fastest counts")
    parser.add_argument("--reference", nargs=3, metavar=("FOLDER", "N", "REPEATS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.reference:
        reference_main(args.reference[0], int(args.reference[1]), int(args.reference[2]))
        return 0

    bench = os.path.join(args.build, "bench", "qv-bench")
    sizes = [int(v) for v in args.sizes.split(",")]
    rows, failed = [], False
    with tempfile.TemporaryDirectory(prefix="qv-clustering-") as folder:
        for n in sizes:
            write_data(folder, n)
            # Interleaved rounds, so that both sides see the same load.
            ours_runs, theirs_runs = [], []
            for _ in range(args.rounds):
                ours_runs.append(run_ours(bench, folder, n))
                repeats = max(1, min(20, int(1.0 / max(ours_runs[0]["seconds"] * 3, 1e-3))))
                theirs_runs.append(run_reference(folder, n, repeats))
            ours, theirs = best_of(ours_runs), best_of(theirs_runs)
            same = (open(os.path.join(folder, "labels-%d.bin" % n), "rb").read() ==
                    open(os.path.join(folder, "reference-labels-%d.bin" % n), "rb").read())
            rows.append((n, ours, theirs, same))
            failed |= not same or ours["seconds"] >= theirs["seconds"]

    print("%6s %8s | %10s %10s %8s | %10s %10s %8s | %7s %6s" %
          ("N", "clusters", "ours ms", "peak MiB", "pass MiB", "ref ms", "peak MiB", "pass MiB", "speedup",
           "same"))
    for n, ours, theirs, same in rows:
        print("%6d %8d | %10.2f %10.1f %8.1f | %10.2f %10.1f %8.1f | %6.2fx %6s" %
              (n, ours["clusters"], ours["seconds"] * 1e3, ours["peak_rss_MiB"], ours["pass_peak_MiB"],
               theirs["seconds"] * 1e3, theirs["peak_rss_MiB"], theirs["pass_peak_MiB"],
               theirs["seconds"] / ours["seconds"], "yes" if same else "NO"))
    for (n0, a, b, _), (n1, c, d, _) in zip(rows, rows[1:]):
        k = math.log(n1 / n0)
        print("N %d -> %d: time grows as N^%.2f (ours), N^%.2f (reference); pass memory as N^%.2f (ours)" %
              (n0, n1, math.log(c["seconds"] / a["seconds"]) / k, math.log(d["seconds"] / b["seconds"]) / k,
               math.log(max(c["pass_peak_MiB"], 1e-3) / max(a["pass_peak_MiB"], 1e-3)) / k))
    limit = 24 * 2 ** 30 // 8
    fits = int((1 + math.isqrt(1 + 8 * limit)) // 2)
    while fits * (fits - 1) // 2 > limit:
        fits -= 1
    print("condensed distances: 8 * N(N-1)/2 bytes (%.1f MiB at N=%d); 24 GiB holds them up to N=%d, not N=%d" %
          (8 * sizes[-1] * (sizes[-1] - 1) / 2 / 2 ** 20, sizes[-1], fits, fits + 1))
    if failed:
        print("FAILED: labels differ or our pass is not faster at every size", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
