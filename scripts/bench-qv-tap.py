#!/usr/bin/python3
"""Measures qv-tap's capture against parec on a private PulseAudio server.

A sine plays into the server's null sink (module-sine) for the whole run. qv-tap
captures it ("start", chunks read as they come) and parec records the same
sink's monitor with the same settings (float32, 48 kHz stereo, 20 ms fragments,
--latency-msec=20), both pinned to the same CPU (--cpu), the server and this
script on others. Each side captures --seconds in all, in --pairs legs. The two
legs of a pair run at the same time: they see the same load of a shared machine
and get the same pieces from the server (which hands a capture its data in
pieces of 20 to 40 ms, differing from one stream to the next, so legs run one
after the other would not compare); the order in which they start, and so are
served, rotates from pair to pair. Each leg measures, after one second of
warm-up, over --seconds / --pairs:
  - CPU time of all of the process's threads (/proc/<pid>/task/*/schedstat);
  - wake-ups: voluntary context switches of all its threads, per second and per
    20 ms buffer;
  - for qv-tap, the delay from the end of each chunk's audio ("ts" plus its
    length) to reading its line (median, p90).
Pairs (one qv-tap leg, one parec leg; which one goes first alternates) give
per-pair ratios qv-tap / parec of CPU and of wake-ups: their min and median are
the result. As the capture served first costs less, the CPU ratio is also given
over rounds of consecutive pairs in which every start order came once (--pairs
a multiple of the number of captures).

--unread measures a host that does not read: qv-tap captures for --seconds
while nobody reads its standard output; its resident memory is sampled every
5 s; then the output is read and "stop" sent, and the audio that came out is
compared with what was captured.

Usage: /usr/bin/python3 scripts/bench-qv-tap.py [--seconds 60] [--pairs 12] [--cpu N]
                                                [--bin build/qv-tap/qv-tap ...] [--unread]
(--bin may be given more than once: each qv-tap gets its own leg in every pair.)
"""
import argparse
import base64
import glob
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FRAGMENT_MS = 20
WARM_UP = 1.0


def start_pulse(cpu):
    folder = tempfile.mkdtemp(prefix="qv-bench-pulse.")
    os.chmod(folder, 0o700)
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, XDG_CONFIG_HOME=folder)
    subprocess.run(
        ["taskset", "-c", str(cpu), "pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--log-target=stderr",
         "--log-level=error",
         "-L", "module-native-protocol-unix auth-anonymous=1",
         "-L", "module-null-sink sink_name=qv_null rate=48000 channels=2",
         "-L", "module-always-sink",
         "-L", "module-sine sink=qv_null frequency=440"],
        env=env, stderr=subprocess.DEVNULL, check=False)
    with open(os.path.join(folder, "pulse", "pid")) as f:
        pid = int(f.read().strip())
    return folder, pid, "unix:" + os.path.join(folder, "pulse", "native")


def stop_pulse(folder, pid):
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(50):
            os.kill(pid, 0)
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    shutil.rmtree(folder, ignore_errors=True)


def sample(pid):
    """(CPU seconds, voluntary switches, involuntary switches) over all threads."""
    cpu = 0
    voluntary = 0
    involuntary = 0
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return cpu / 1e9, voluntary, involuntary


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Capture:
    """A capturing process whose output a thread of this script reads."""

    def stop(self):
        try:
            self.end()
            self.process.wait(timeout=10)
            self.thread.join(timeout=10)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()


class TapCapture(Capture):
    """A qv-tap capturing, its chunk lines read as they come."""

    def __init__(self, binary, args, env):
        self.process = subprocess.Popen(["taskset", "-c", str(args.cpu), binary], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env)
        self.delays = []
        self.process.stdout.readline()  # ready
        self.process.stdin.write(b'{"id":1,"op":"start"}\n')
        self.process.stdin.flush()
        for _ in range(2):  # audio-start and the reply
            line = json.loads(self.process.stdout.readline())
            if line.get("error"):
                raise RuntimeError("qv-tap did not start: %s" % line)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for raw in self.process.stdout:
            now = time.time() * 1000
            line = json.loads(raw)
            if line.get("event") == "chunk":
                # base64 length / 4 * 3 bytes, 2 bytes a sample, 16 samples a millisecond
                ms = len(line["pcm16"]) * 3 / 4 / 2 / 16
                self.delays.append(now - (line["ts"] + ms))

    def end(self):
        self.process.stdin.write(b'{"id":2,"op":"shutdown"}\n')
        self.process.stdin.flush()


class ParecCapture(Capture):
    """parec recording the same monitor with the same settings, its output read and dropped."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(
            ["taskset", "-c", str(args.cpu), "parec", "--device=qv_null.monitor", "--format=float32le",
             "--rate=48000", "--channels=2", "--latency-msec=%d" % FRAGMENT_MS, "--raw"],
            stdout=subprocess.PIPE, env=env)
        self.delays = []
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while self.process.stdout.read1(1 << 16):
            pass

    def end(self):
        self.process.terminate()


def run_pair(makers, order, seconds):
    """Starts the captures in `order`, measures all of them over the same `seconds` after
    the warm-up, stops them; returns one result per capture, in the makers' order."""
    captures = [None] * len(makers)
    try:
        for k in order:
            captures[k] = makers[k]()
        time.sleep(WARM_UP)
        before = [sample(c.process.pid) for c in captures]
        started = time.monotonic()
        time.sleep(seconds)
        after = [sample(c.process.pid) for c in captures]
        elapsed = time.monotonic() - started
    finally:
        for c in captures:
            if c is not None:
                c.stop()
    skip = int(WARM_UP * 1000 / FRAGMENT_MS)
    return [{
        "cpu": (a[0] - b[0]) / elapsed,
        "wakeups": (a[1] - b[1]) / elapsed,
        "involuntary": (a[2] - b[2]) / elapsed,
        "delays": sorted(c.delays[skip:]),
    } for c, b, a in zip(captures, before, after)]


def unread(binary, args, env):
    tap = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        tap.stdout.readline()  # ready
        tap.stdin.write(b'{"id":1,"op":"start"}\n')
        tap.stdin.flush()
        tap.stdout.readline()  # audio-start
        tap.stdout.readline()  # reply
        start_rss = rss_kib(tap.pid)
        started = time.monotonic()
        print("RSS at start: %d KiB" % start_rss)
        while time.monotonic() - started < args.seconds:
            time.sleep(min(5.0, args.seconds - (time.monotonic() - started)))
            print("RSS after %4.0f s unread: %6d KiB" % (time.monotonic() - started, rss_kib(tap.pid)))
        end_rss = rss_kib(tap.pid)
        captured = time.monotonic() - started
        tap.stdin.write(b'{"id":2,"op":"stop"}\n')
        tap.stdin.flush()
        chunk_seconds = 0.0
        chunks = 0
        end = None
        for raw in tap.stdout:
            line = json.loads(raw)
            if line.get("event") == "chunk":
                chunks += 1
                chunk_seconds += len(base64.b64decode(line["pcm16"])) / 2 / 16000
            elif line.get("event") == "audio-end":
                end = line
            elif line.get("id") == 2:
                break
        tap.stdin.close()
        tap.wait(timeout=10)
    finally:
        if tap.poll() is None:
            tap.kill()
            tap.wait()
    print("RSS growth while unread: %.1f KiB/s" % ((end_rss - start_rss) / captured))
    print("captured %.1f s unread; then %d chunks holding %.2f s came out; audio-end %s" %
          (captured, chunks, chunk_seconds, json.dumps(end)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--pairs", type=int, default=12)
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                        help="the CPU both captures are pinned to")
    parser.add_argument("--bin", action="append",
                        help="a qv-tap to measure (repeat it to compare builds; default build/qv-tap/qv-tap)")
    parser.add_argument("--unread", action="store_true", help="measure a host that does not read")
    args = parser.parse_args()
    if not args.bin:
        args.bin = [os.path.join(os.path.dirname(__file__), "..", "build", "qv-tap", "qv-tap")]

    others = sorted(os.sched_getaffinity(0) - {args.cpu})
    if not others:
        sys.exit("needs at least two CPUs")
    os.sched_setaffinity(0, others)  # this script and the sound server stay off the measured CPU
    folder, pulse_pid, server = start_pulse(others[0])
    env = dict(os.environ, PULSE_SERVER=server)
    env.pop("QV_TAP_FAKE_CAPTURE", None)
    env.pop("QV_TAP_DEBUG", None)
    try:
        if args.unread:
            for binary in args.bin:
                print("== %s" % binary)
                unread(binary, args, env)
            return
        # All captures of a pair run at once; the order in which they start, and so the
        # order in which the server hands each piece to them, rotates from pair to pair.
        names = ["qv-tap %d" % (i + 1) if len(args.bin) > 1 else "qv-tap" for i in range(len(args.bin))] + ["parec"]
        makers = [(lambda b: lambda: TapCapture(b, args, env))(b) for b in args.bin] + [lambda: ParecCapture(args, env)]
        pairs = []
        for index in range(args.pairs):
            order = [(index + k) % len(makers) for k in range(len(makers))]
            results = run_pair(makers, order, args.seconds / args.pairs)
            pairs.append(results)
            for name, leg in zip(names, results):
                extra = ""
                if "delays" in leg and leg["delays"]:
                    d = leg["delays"]
                    extra = ", chunk end -> line read median %.1f ms, p90 %.1f ms" % (
                        d[len(d) // 2], d[min(len(d) - 1, int(0.9 * len(d)))])
                print("pair %d %-8s: CPU %.3f %% of a core, %.1f wake-ups/s (%.2f per %d ms buffer), "
                      "%.1f involuntary/s%s" % (index + 1, name, 100 * leg["cpu"], leg["wakeups"],
                                                leg["wakeups"] * FRAGMENT_MS / 1000, FRAGMENT_MS,
                                                leg["involuntary"], extra), flush=True)
        for i, binary in enumerate(args.bin):
            cpu = [r[i]["cpu"] / r[-1]["cpu"] for r in pairs]
            wakes = [r[i]["wakeups"] / r[-1]["wakeups"] for r in pairs]
            print("%s / parec over %d pairs of %.1f s legs (%.0f s each) on CPU %d: CPU min %.2f median %.2f; "
                  "wake-ups min %.2f median %.2f  (%s)"
                  % (names[i], len(pairs), args.seconds / args.pairs, args.seconds, args.cpu, min(cpu),
                     statistics.median(cpu), min(wakes), statistics.median(wakes), binary))
        # The capture served first by the server costs less than the others (up to a
        # quarter on an idle machine), so the per-pair ratios spread with the start order.
        # Rounds of consecutive pairs, in which every capture started in every position
        # once, give ratios free of that: each capture's CPU summed over the round.
        size = len(makers)
        rounds = [pairs[k:k + size] for k in range(0, len(pairs) - size + 1, size)]
        if rounds:
            for i, binary in enumerate(args.bin):
                ratios = [sum(r[i]["cpu"] for r in rnd) / sum(r[-1]["cpu"] for r in rnd) for rnd in rounds]
                print("%s / parec over %d rounds of %d pairs (every start order once): CPU min %.2f median %.2f"
                      "  (%s)" % (names[i], len(rounds), size, min(ratios), statistics.median(ratios), binary))
    finally:
        stop_pulse(folder, pulse_pid)


if __name__ == "__main__":
    main()
