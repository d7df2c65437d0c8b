#!/usr/bin/python3
"""End-to-end measurements of qv-sotto, driven through its pipes.

    /usr/bin/python3 scripts/bench-qv-sotto.py [--build build] [--requests 1000]

Measures, on a model folder (default: the synthetic streaming test model
<build>/testmodels/streaming) and a WAV file (default: the bundled jfk.wav):

  1. start-up: from starting the process to reading its ready line
     (several fresh processes; each is then ended with "shutdown");
  2. one transcription request end to end: from writing the request line to
     reading the reply line, for the first request of a process and over the
     following identical requests; beside it the reply's own "ms" (the
     library call alone), so the difference is the front end's share (reading
     and decoding the WAV file, key terms, writing the reply);
  3. resident memory (VmRSS of /proc/<pid>/status) after 1 and after N
     identical requests, with a few points in between; it must not grow;
  4. with --before <program> (another build of qv-sotto, e.g. of an earlier
     commit): the same request sent alternately to both programs, each
     process started once, so that both figures come from the same run;
     their replies must agree.

The share of a request's time spent outside ONNX Runtime's runs is measured
inside the process by qv-bench (benchmark "Pipeline"); with --bench the
script runs it and adds its figures to the table.

The script exits with status 1 when a request fails, when the replies differ
from the first one, or when resident memory grows by more than the allowed
slack (--rss-slack-kib) over the second half of the requests (N/2 to N): the
first requests fill allocator pools and the worker threads' arenas, so the
growth from request 1 is printed but only steady growth counts as a fault.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_kib(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


class Helper:
    """One qv-sotto process with its pipes; standard error goes to a file."""

    def __init__(self, program, model):
        self.stderr = tempfile.TemporaryFile()
        self.started = time.perf_counter_ns()
        self.proc = subprocess.Popen([program, "--model", model], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, bufsize=0)
        self.out = self.proc.stdout
        ready_line = self.out.readline()
        self.ready_ns = time.perf_counter_ns() - self.started
        if not ready_line:
            raise RuntimeError("qv-sotto ended before its ready line (status %s): %s"
                               % (self.proc.wait(), self.stderr_text()))
        self.ready = json.loads(ready_line)
        if self.ready.get("ready") is not True:
            raise RuntimeError("qv-sotto did not start: %s" % ready_line.decode().strip())

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")[-2000:]

    def request(self, obj):
        """Writes one request line; returns (reply object, nanoseconds from write to reply)."""
        line = (json.dumps(obj, separators=(",", ":")) + "\n").encode()
        begin = time.perf_counter_ns()
        self.proc.stdin.write(line)
        reply_line = self.out.readline()
        elapsed = time.perf_counter_ns() - begin
        if not reply_line:
            raise RuntimeError("qv-sotto ended without a reply (status %s): %s"
                               % (self.proc.wait(), self.stderr_text()))
        return json.loads(reply_line), elapsed

    def shutdown(self):
        reply, _ = self.request({"id": "bye", "op": "shutdown"})
        status = self.proc.wait(timeout=30)
        self.stderr.close()
        if reply.get("ok") is not True or status != 0:
            raise RuntimeError("shutdown answered %r, status %s" % (reply, status))


def ms(ns):
    return ns / 1e6


def summary(values_ms):
    values = sorted(values_ms)
    p90 = values[min(len(values) - 1, int(0.9 * len(values)))]
    return "median %.2f  min %.2f  p90 %.2f  max %.2f" % (
        statistics.median(values), values[0], p90, values[-1])


def run_bench(program, bench_filter):
    """Runs qv-bench's pipeline benchmarks; returns their JSON records."""
    out = subprocess.run([program, "--benchmark_filter=" + bench_filter, "--benchmark_format=json"],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return json.loads(out)["benchmarks"]


def compare_before(before_program, program, model, request, n, failures):
    """Sends `request` alternately to `before_program` and `program`, n times
    each (after one warm-up request each), and prints both request times."""
    helpers = {"before": Helper(before_program, model), "after": Helper(program, model)}
    times = {"before": [], "after": []}
    library = {"before": [], "after": []}
    replies = {}
    for name, helper in helpers.items():
        replies[name], _ = helper.request(dict(request, id="warm-up"))
    for i in range(n):
        order = ("before", "after") if i % 2 == 0 else ("after", "before")
        for name in order:
            reply, elapsed = helpers[name].request(dict(request, id=i))
            if "error" in reply:
                raise RuntimeError("%s: request failed: %r" % (name, reply))
            times[name].append(ms(elapsed))
            library[name].append(reply["ms"])
    for helper in helpers.values():
        helper.shutdown()
    if (replies["before"]["text"], replies["before"]["segments"]) != \
            (replies["after"]["text"], replies["after"]["segments"]):
        failures.append("the two programs' replies differ")
    print()
    print("before: %s" % before_program)
    print("after:  %s" % program)
    print("| %d requests each, alternately | write -> reply | library call \"ms\" (median) |" % n)
    print("|---|---|---|")
    for name in ("before", "after"):
        print("| %s | %s ms | %d |" % (name, summary(times[name]), statistics.median(library[name])))
    print("| saved (medians) | %.2f ms | |"
          % (statistics.median(times["before"]) - statistics.median(times["after"])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder")
    parser.add_argument("--program", help="qv-sotto (default <build>/qv-sotto/qv-sotto)")
    parser.add_argument("--model", help="model folder (default <build>/testmodels/streaming)")
    parser.add_argument("--audio", default=os.path.join(ROOT, "third_party", "samples", "jfk.wav"))
    parser.add_argument("--requests", type=int, default=1000, help="identical requests (N)")
    parser.add_argument("--startups", type=int, default=5, help="fresh processes for the start-up figure")
    parser.add_argument("--rss-slack-kib", type=int, default=512,
                        help="allowed VmRSS growth from request N/2 to request N")
    parser.add_argument("--before", help="another qv-sotto to compare request times with, alternately")
    parser.add_argument("--bench", nargs="?", const="", default=None,
                        help="also run qv-bench's Pipeline benchmarks (optional path, "
                             "default <build>/bench/qv-bench)")
    args = parser.parse_args()

    program = args.program or os.path.join(args.build, "qv-sotto", "qv-sotto")
    model = args.model or os.path.join(args.build, "testmodels", "streaming")
    audio = os.path.abspath(args.audio)
    n = max(1, args.requests)
    failures = []

    # 1. Start-up to ready line.
    startup = []
    for _ in range(max(1, args.startups)):
        helper = Helper(program, model)
        startup.append(ms(helper.ready_ns))
        helper.shutdown()

    # 2. and 3. Requests end to end and resident memory.
    helper = Helper(program, model)
    pid = helper.proc.pid
    rss_ready, _ = rss_kib(pid)
    checkpoints = sorted({1, 2, 10, 50, 100, 200, n // 2, n} & set(range(1, n + 1)))
    rss = {}
    end_to_end, library, first = [], [], None
    request = {"id": 0, "audioPath": audio}
    for i in range(1, n + 1):
        request["id"] = i
        reply, elapsed = helper.request(request)
        if "error" in reply:
            raise RuntimeError("request %d failed: %r\n%s" % (i, reply, helper.stderr_text()))
        if first is None:
            first = reply
            first_ms, first_lib = ms(elapsed), reply["ms"]
        else:
            if (reply["text"], reply["segments"]) != (first["text"], first["segments"]):
                failures.append("reply %d differs from the first reply" % i)
            end_to_end.append(ms(elapsed))
            library.append(reply["ms"])
        if i in checkpoints:
            rss[i] = rss_kib(pid)
    helper.shutdown()

    print("qv-sotto end to end: %s" % program)
    print("  model  %s" % model)
    print("  audio  %s (%.2f s, %d segments, %d characters of text)"
          % (audio, first["seconds"], len(first["segments"]), len(first["text"])))
    print()
    print("| measure | value |")
    print("|---|---|")
    print("| start-up to ready line (%d processes) | %s ms |" % (len(startup), summary(startup)))
    print("| first request, write -> reply | %.2f ms (library call \"ms\": %d) |" % (first_ms, first_lib))
    if end_to_end:
        front = [e - lib for e, lib in zip(end_to_end, library)]
        print("| requests 2..%d, write -> reply | %s ms |" % (n, summary(end_to_end)))
        print("| requests 2..%d, library call \"ms\" | median %d ms |" % (n, statistics.median(library)))
        print("| requests 2..%d, outside the library call | median %.2f ms |" % (n, statistics.median(front)))
        print("| real-time factor (median request / audio) | %.4f |"
              % (statistics.median(end_to_end) / 1000.0 / first["seconds"]))
    print("| VmRSS after the ready line | %d KiB |" % rss_ready)
    for i in checkpoints:
        print("| VmRSS after request %d | %d KiB (VmHWM %d KiB) |" % (i, rss[i][0], rss[i][1]))
    print("| VmRSS growth, request 1 -> %d | %+d KiB |" % (n, rss[n][0] - rss[1][0]))
    if n >= 4:
        half = n // 2
        growth = rss[n][0] - rss[half][0]
        print("| VmRSS growth, request %d -> %d | %+d KiB |" % (half, n, growth))
        if growth > args.rss_slack_kib:
            failures.append("VmRSS grew by %d KiB from request %d to request %d" % (growth, half, n))

    if args.before:
        compare_before(args.before, program, model, request, n, failures)

    if args.bench is not None:
        bench = args.bench or os.path.join(args.build, "bench", "qv-bench")
        for record in run_bench(bench, "Pipeline"):
            if record.get("run_type") == "aggregate":
                continue
            name = record["name"]
            if record.get("error_occurred"):
                failures.append("qv-bench %s: %s" % (name, record.get("error_message", "failed")))
                continue
            unit = record.get("time_unit", "ns")
            print("| qv-bench %s | %.2f %s real time per iteration |" % (name, record["real_time"], unit))
            for key in ("load_ms", "free_ms", "ort_ms", "vad_ort_ms", "model_ort_ms", "outside_ms",
                        "outside_share", "runs", "x_realtime"):
                if key in record:
                    print("| qv-bench %s %s | %.4g |" % (name, key, record[key]))
    else:
        print()
        print("(share of time outside ONNX Runtime runs: run with --bench, or "
              "qv-bench --benchmark_filter=Pipeline)")

    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
