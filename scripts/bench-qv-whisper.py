#!/usr/bin/python3
"""Resident memory of qv-whisper over many requests: after the first request
and after the last, on the small random-weight test model (whose requests are
quick, so that 200 of them take a minute rather than an hour).

Request time and start-up against the bare whisper.cpp library are measured
by qv-bench --benchmark_filter=Whisper (bench/bench_whisper.cpp), in one
process against a warm whisper.cpp loop.

usage: bench-qv-whisper.py [--build build] [--model file] [--audio wav]
                           [--threads 4] [--requests 200]
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Helper:
    def __init__(self, binary, model, threads):
        self.proc = subprocess.Popen([binary, "--model", model, "--threads", str(threads)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        ready = json.loads(self.proc.stdout.readline())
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
    ap.add_argument("--requests", type=int, default=200)
    a = ap.parse_args()

    binary = os.path.join(a.build, "qv-whisper", "qv-whisper")
    model = a.model or os.path.join(a.build, "testmodels", "whisper", "ggml-small-random.bin")
    request = {"audioPath": os.path.abspath(a.audio)}
    helper = Helper(binary, model, a.threads)
    helper.request(request)
    rss_first = rss_kib(helper.proc.pid)
    for _ in range(a.requests - 1):
        helper.request(request)
    rss_last = rss_kib(helper.proc.pid)
    helper.close()
    print("resident      (%s) after 1 request %d KiB   after %d requests %d KiB"
          % (os.path.basename(model), rss_first, a.requests, rss_last))


if __name__ == "__main__":
    main()
