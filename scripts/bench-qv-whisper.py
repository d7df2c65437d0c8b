#!/usr/bin/python3
"""Compares qv-whisper with whisper.cpp's own command-line program (whisper-cli,
built from the same tree) on one ggml model, in one session, runs interleaved:

- request time: qv-whisper's "ms" (decoding state, then whisper_full) against
  whisper-cli's decoding time (its total time less its model load time, which
  also covers its state and its reading of the audio file), same audio, threads
  and decoding settings (dictation: beam search 5, best of 5, no temperature
  fallback, non-speech tokens suppressed);
- start-up: qv-whisper's time from start to ready line against whisper-cli's
  model load time;
- resident memory of qv-whisper after the first request and after the last
  (by default on the small test model, whose requests are quick, so that 200
  of them take a minute rather than an hour).

By default the model is a RANDOM-weight model with the real shapes of the
smallest Whisper architecture (generated once with gen_whisper.py --tiny), so
the decoded text is noise; pass --model for a real ggml file.

usage: bench-qv-whisper.py [--build build] [--model file] [--audio wav]
                           [--threads 4] [--runs 5] [--requests 200]
                           [--memory-model file]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cli_run(cli, model, audio, threads):
    args = [cli, "-m", model, "-f", audio, "-t", str(threads), "-l", "en", "-bo", "5", "-bs", "5",
            "-sns", "-nf"]
    out = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    timings = {}
    for name in ("load time", "total time"):
        m = re.search(r"whisper_print_timings:\s+%s =\s+([0-9.]+) ms" % name, out.stderr)
        if not m:
            sys.exit("whisper-cli printed no %s" % name)
        timings[name] = float(m.group(1))
    return timings["total time"] - timings["load time"], timings["load time"]


class Helper:
    def __init__(self, binary, model, threads):
        start = time.perf_counter()
        self.proc = subprocess.Popen([binary, "--model", model, "--threads", str(threads)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        ready = json.loads(self.proc.stdout.readline())
        self.startup_ms = (time.perf_counter() - start) * 1000.0
        if not ready.get("ready"):
            sys.exit("qv-whisper did not load the model: %s" % ready)
        self.next_id = 0

    def request(self, body):
        self.next_id += 1
        body = dict(body, id=self.next_id)
        self.proc.stdin.write(json.dumps(body) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            sys.exit("qv-whisper: %s" % reply)
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--model")
    ap.add_argument("--audio", default=os.path.join(ROOT, "third_party", "samples", "jfk.wav"))
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--requests", type=int, default=200)
    ap.add_argument("--memory-model")
    a = ap.parse_args()

    binary = os.path.join(a.build, "qv-whisper", "qv-whisper")
    cli = os.path.join(ROOT, "third_party", "whisper-build", "bin", "whisper-cli")
    model = a.model
    if model is None:
        model = os.path.join(a.build, "bench-models", "ggml-tiny-random.bin")
        if not os.path.exists(model):
            os.makedirs(os.path.dirname(model), exist_ok=True)
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "testmodels", "gen_whisper.py"),
                            "--tiny", model], check=True)
    print("model %s, audio %s, %d threads" % (model, a.audio, a.threads))

    helper = Helper(binary, model, a.threads)
    request = {"audioPath": os.path.abspath(a.audio)}
    helper.request(request)  # warm-up of both: caches, page faults
    cli_run(cli, model, a.audio, a.threads)

    ours, theirs, loads, startups = [], [], [], [helper.startup_ms]
    for i in range(a.runs):
        # Interleaved, alternating which one goes first.
        order = (0, 1) if i % 2 == 0 else (1, 0)
        for which in order:
            if which == 0:
                ours.append(float(helper.request(request)["ms"]))
            else:
                decode, load = cli_run(cli, model, a.audio, a.threads)
                theirs.append(decode)
                loads.append(load)
    for _ in range(3):
        h = Helper(binary, model, a.threads)
        startups.append(h.startup_ms)
        h.close()

    helper.close()

    memory_model = a.memory_model or os.path.join(a.build, "testmodels", "whisper", "ggml-small-random.bin")
    helper = Helper(binary, memory_model, a.threads)
    helper.request(request)
    rss_first = rss_kib(helper.proc.pid)
    for _ in range(a.requests - 1):
        helper.request(request)
    rss_last = rss_kib(helper.proc.pid)
    helper.close()

    med_ours, med_theirs = statistics.median(ours), statistics.median(theirs)
    print("request time  qv-whisper median %.1f ms (min %.1f)   whisper-cli decoding median %.1f ms (min %.1f)"
          % (med_ours, min(ours), med_theirs, min(theirs)))
    print("ratio (median) %.3fx   ratio (min) %.3fx" % (med_ours / med_theirs, min(ours) / min(theirs)))
    print("start-up      qv-whisper to ready line median %.1f ms   whisper-cli model load median %.1f ms"
          % (statistics.median(startups), statistics.median(loads)))
    print("resident      (%s) after 1 request %d KiB   after %d requests %d KiB"
          % (os.path.basename(memory_model), rss_first, a.requests, rss_last))


if __name__ == "__main__":
    main()
