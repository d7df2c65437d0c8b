#!/usr/bin/env python3
"""qv-speech against the bare PocketSphinx library, in one run.

1. A "transcribe" request on 60 s of speech (jfk.wav and the LibriVox excerpts of
   pocketsphinx-testdata, joined and cut to 60 s; "stream": false) against
   bench-pocketsphinx-loop (bench/bare/): the same file decoded by libpocketsphinx
   directly with qv-speech's model and settings, in a warm loop (the decoder loaded
   once). Both run as long-lived processes pinned to the same CPU; each pair runs one
   request of each, the order alternating, after one warm-up request each. Reported:
   min and median of the per-pair ratios of CPU time (of the whole process) and of
   wall time, and whether both gave the same words and utterance times.
2. Delay from a "chunk" line to the next "partial" line of a stream fed 100 ms chunks at
   the pace of real time (median and 90th percentile).

usage: scripts/bench-qv-speech.py <qv-speech binary> <jfk.wav> [--pairs 5] [--cpu N]
                                  [--loop <bench-pocketsphinx-loop>] [--stream-only]
"""
import argparse
import base64
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

TICKS = os.sysconf("SC_CLK_TCK")


def samples_of(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return w.readframes(w.getnframes())


def cpu_seconds(pid):
    """User and system time of the whole process (all of its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Child:
    def __init__(self, args, cpu):
        self.proc = subprocess.Popen(["taskset", "-c", str(cpu)] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line):
        """Writes one line; returns the reply, its CPU seconds and its wall seconds."""
        cpu, wall = cpu_seconds(self.proc.pid), time.perf_counter()
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        return reply, cpu_seconds(self.proc.pid) - cpu, time.perf_counter() - wall

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("jfk")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--loop", default=None)
    parser.add_argument("--stream-only", action="store_true")
    args = parser.parse_args()
    loop = args.loop or os.path.join(os.path.dirname(os.path.abspath(args.binary)), "..", "bench",
                                     "bench-pocketsphinx-loop")

    pieces = [samples_of(args.jfk)] + [samples_of(p) for p in sorted(glob.glob(
        "/usr/share/pocketsphinx/test/data/librivox/*.wav"))]
    audio = b""
    while len(audio) < 60 * 16000 * 2:
        for piece in pieces:
            audio += piece
    audio = audio[:60 * 16000 * 2]
    if args.stream_only:
        return stream_delay(args.binary, audio)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech60.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(audio)
        transcribe_pairs(args.binary, loop, path, args.pairs, args.cpu)
    stream_delay(args.binary, audio)


def transcribe_pairs(binary, loop, path, pairs, cpu):
    ours = Child([binary], cpu)
    ours.proc.stdout.readline()  # the ready line
    bare = Child([loop], cpu)
    request = json.dumps({"id": 1, "audioPath": path, "stream": False})
    ours.ask(request)  # warm-up: loads the decoder
    bare.ask(path)
    cpu_ratios, wall_ratios, bare_cpus, same = [], [], [], True
    for i in range(pairs):
        legs = [("ours", ours, request), ("bare", bare, path)]
        if i % 2:
            legs.reverse()
        done = {}
        for name, child, line in legs:
            done[name] = child.ask(line)
        (reply, our_cpu, our_wall), (loop_reply, bare_cpu, bare_wall) = done["ours"], done["bare"]
        times = [[s["t0"], s["t1"]] for s in reply["segments"]]
        same = same and reply["text"] == loop_reply["text"] and times == loop_reply["segments"]
        cpu_ratios.append(our_cpu / bare_cpu)
        bare_cpus.append(bare_cpu)
        wall_ratios.append(our_wall / bare_wall)
        print(f"pair {i + 1}: qv-speech {our_cpu:.2f} s CPU, {our_wall:.2f} s; "
              f"bare loop {bare_cpu:.2f} s CPU, {bare_wall:.2f} s", file=sys.stderr)
    ours.close()
    bare.close()
    print(f"transcribe, 60 s of speech, {pairs} pairs on CPU {cpu}: qv-speech / bare libpocketsphinx "
          f"CPU min {min(cpu_ratios):.3f} median {statistics.median(cpu_ratios):.3f}, "
          f"wall min {min(wall_ratios):.3f} median {statistics.median(wall_ratios):.3f}; "
          f"bare RTF {statistics.median(bare_cpus) / 60:.3f}; same words and times: {'yes' if same else 'NO'}")


def stream_delay(binary, audio):
    """Partial delay: 20 s of jfk and LibriVox in 100 ms chunks at real-time pace."""
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    proc.stdout.readline()
    proc.stdin.write(json.dumps({"id": "s", "op": "stream"}) + "\n")
    proc.stdin.flush()
    proc.stdout.readline()
    sent = []
    delays = []
    done = threading.Event()

    def reader():
        for line in proc.stdout:
            reply = json.loads(line)
            if "partial" in reply and sent:
                delays.append(time.monotonic() - sent[-1])
            if "totalMs" in reply:
                done.set()
                return

    thread = threading.Thread(target=reader)
    thread.start()
    chunk = 3200
    start = time.monotonic()
    for i, at in enumerate(range(0, 20 * 16000 * 2, chunk)):
        time.sleep(max(0.0, start + i * 0.1 - time.monotonic()))
        payload = base64.b64encode(audio[at:at + chunk]).decode()
        proc.stdin.write(json.dumps({"op": "chunk", "stream": "s", "pcm16": payload}) + "\n")
        proc.stdin.flush()
        sent.append(time.monotonic())
    proc.stdin.write(json.dumps({"op": "end", "stream": "s"}) + "\n")
    proc.stdin.flush()
    done.wait(120)
    proc.stdin.close()
    proc.wait()
    thread.join()
    delays.sort()
    print(f"chunk to partial: median {statistics.median(delays) * 1000:.1f} ms, "
          f"90th percentile {delays[int(len(delays) * 0.9)] * 1000:.1f} ms over {len(delays)} partials")


if __name__ == "__main__":
    main()
