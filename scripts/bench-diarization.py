#!/usr/bin/python3
"""Diarization of long recordings: this build against another one, and against bare ONNX Runtime.

    /usr/bin/python3 scripts/bench-diarization.py --other <other build>/bench/qv-bench
        [--bench build/bench/qv-bench] [--sizes 1,10,60] [--pairs 3] [--core 0]

For each size (minutes of the two-voice recording) the script runs, in the
same session and one after the other, pairs of legs, each in a process of
its own pinned to one core with taskset (the order within a pair alternates):

  1. qv-bench's DiarizeTwoVoices/N of this build;
  2. the same benchmark of the other build (for example the commit before a
     change, built in a separate build folder with this benchmark file);
  3. BareDiarizationRuns/N of this build: the same model runs in fresh ONNX
     Runtime sessions with default options, timed around the Run calls.

It checks that both builds wrote identical turns (QV_BENCH_TURNS) and prints,
per size, the min and median over pairs of: wall time, time inside the
runtime's Run calls, time outside them (wall and CPU of the calling thread),
the outside CPU per minute of audio, peak resident memory and memory beyond
the caller's audio, for both builds, with the min and median of the per-pair
ratios this / other, and this build's wall time over the bare runs. The last
lines compare the outside CPU per minute of each size with that of the
second size (10 minutes by default): a cost linear in length keeps it.

The runtime's worker threads pin themselves to the other cores and spin
after each run; the CPU time of the calling thread is the steadier figure on
a shared machine. Exits with status 1 when the turns differ.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIELDS = [("wall s", "wall"), ("run s", "run_s"), ("outside s", "outside_s"), ("outside cpu s", "outside_cpu_s"),
          ("cpu s/min", "outside_cpu_s_per_min"), ("peak MiB", "peak_rss_MiB"), ("beyond MiB", "beyond_audio_MiB")]


def run_leg(bench, name, minutes, core, turns=None):
    env = dict(os.environ)
    if turns:
        env["QV_BENCH_TURNS"] = turns
    out = subprocess.run(["taskset", "-c", str(core), bench, "--benchmark_filter=^BM_%s/%d/" % (name, minutes),
                          "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True).stdout
    result = [r for r in json.loads(out)["benchmarks"] if r.get("run_type", "iteration") == "iteration"][0]
    scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[result["time_unit"]]
    result["wall"] = result["real_time"] * scale
    return result


def summary(values):
    return "%9.3f %9.3f" % (min(values), statistics.median(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bench", "qv-bench"))
    parser.add_argument("--other", required=True, help="qv-bench of the build to compare with")
    parser.add_argument("--sizes", default="1,10,60")
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--core", type=int, default=0)
    args = parser.parse_args()

    sizes = [int(v) for v in args.sizes.split(",")]
    per_minute, failed = {}, False
    with tempfile.TemporaryDirectory(prefix="qv-diarization-") as folder:
        for minutes in sizes:
            this, other, bare = [], [], []
            for pair in range(args.pairs):
                legs = [("this", args.bench), ("other", args.other)]
                if pair % 2:
                    legs.reverse()
                for side, bench in legs:
                    turns = os.path.join(folder, "%s-%d-%d.txt" % (side, minutes, pair))
                    (this if side == "this" else other).append(
                        run_leg(bench, "DiarizeTwoVoices", minutes, args.core, turns))
                    print("  %d min, pair %d, %s: %.1f s" % (minutes, pair, side, (this if side == "this"
                                                                                  else other)[-1]["wall"]),
                          file=sys.stderr)
                bare.append(run_leg(args.bench, "BareDiarizationRuns", minutes, args.core))
                same = (open(os.path.join(folder, "this-%d-%d.txt" % (minutes, pair))).read() ==
                        open(os.path.join(folder, "other-%d-%d.txt" % (minutes, pair))).read())
                if not same:
                    print("%d min, pair %d: the turns differ" % (minutes, pair))
                    failed = True
            print("%d minutes (%d turns, %d runs; min and median of %d pairs)" %
                  (minutes, this[0]["turns"], this[0]["runs"], args.pairs))
            print("  %-14s %19s %19s %19s" % ("", "this", "other", "this / other"))
            for label, key in FIELDS:
                ratios = [t[key] / o[key] for t, o in zip(this, other) if o[key] > 0]
                print("  %-14s %s %s %s" % (label, summary([t[key] for t in this]), summary([o[key] for o in other]),
                                           summary(ratios) if ratios else ""))
            print("  %-14s %s   (this wall / bare run s: %s)" %
                  ("bare run s", summary([b["run_s"] for b in bare]),
                   summary([t["wall"] / b["run_s"] for t, b in zip(this, bare)])))
            per_minute[minutes] = (statistics.median(t["outside_cpu_s_per_min"] for t in this),
                                   statistics.median(o["outside_cpu_s_per_min"] for o in other))
    if len(sizes) > 1:
        base = sizes[1] if len(sizes) > 2 else sizes[0]
        for minutes in sizes:
            print("outside cpu per minute at %d min / at %d min: this %.3f, other %.3f" %
                  (minutes, base, per_minute[minutes][0] / per_minute[base][0],
                   per_minute[minutes][1] / per_minute[base][1]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
