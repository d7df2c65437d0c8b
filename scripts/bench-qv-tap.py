#!/usr/bin/python3
"""Measures qv-tap while it captures playing audio on a private PulseAudio server.

Plays 60 s (or --seconds) of a quiet tone with a loud marked click every second
into the server's null sink through pacat, while qv-tap captures it, and reports:
  - qv-tap's CPU time (user + system) over the capture, as a share of one core;
  - the delay from playing a marked click to reading the chunk line that holds
    it (median, p90), with the click's play time taken as the moment it was
    written to pacat plus pacat's buffer (--latency-msec);
  - the delay from the click's own "ts" (qv-tap's presentation time) to reading
    its chunk line (median).

Usage: /usr/bin/python3 scripts/bench-qv-tap.py [--seconds 60] [--bin build/qv-tap/qv-tap]
"""
import argparse
import base64
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
BLOCK = 480  # 10 ms
LATENCY_MS = 20
MARK_AMPLITUDE = 30000
THRESHOLD = 15000


def start_pulse():
    folder = tempfile.mkdtemp(prefix="qv-bench-pulse.")
    os.chmod(folder, 0o700)
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, XDG_CONFIG_HOME=folder)
    subprocess.run(
        ["pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--log-target=stderr", "--log-level=error",
         "-L", "module-native-protocol-unix auth-anonymous=1",
         "-L", "module-null-sink sink_name=qv_null rate=48000 channels=2",
         "-L", "module-always-sink"],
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


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_second():
    """One second of stereo s16 in 10 ms blocks: a quiet 440 Hz tone (a whole number of
    periods per second), a 2 ms click at its start."""
    blocks = []
    for b in range(RATE // BLOCK):
        frames = []
        for i in range(BLOCK):
            n = b * BLOCK + i
            v = MARK_AMPLITUDE if n < 96 else int(1000 * math.sin(2 * math.pi * 440 * n / RATE))
            frames.append(struct.pack("<hh", v, v))
        blocks.append(b"".join(frames))
    return blocks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "qv-tap", "qv-tap"))
    args = parser.parse_args()

    folder, pulse_pid, server = start_pulse()
    env = dict(os.environ, PULSE_SERVER=server)
    env.pop("QV_TAP_FAKE_CAPTURE", None)
    tap = subprocess.Popen([args.bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        tap.stdout.readline()  # ready
        tap.stdin.write(b'{"id":1,"op":"start"}\n')
        tap.stdin.flush()
        tap.stdout.readline()  # audio-start
        tap.stdout.readline()  # reply

        arrivals = []  # (wall ms at reading, ts of the click) per marked chunk
        def reader():
            armed = True
            for raw in tap.stdout:
                now = time.time() * 1000
                line = json.loads(raw)
                if line.get("event") != "chunk":
                    continue
                pcm = base64.b64decode(line["pcm16"])
                samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
                loud = next((i for i, v in enumerate(samples) if abs(v) > THRESHOLD), None)
                if loud is None:
                    armed = True
                elif armed:
                    arrivals.append((now, line["ts"] + loud / 16.0))
                    armed = False
        thread = threading.Thread(target=reader, daemon=True)
        thread.start()

        player = subprocess.Popen(
            ["pacat", "--playback", "--device=qv_null", "--format=s16le", "--rate=%d" % RATE, "--channels=2",
             "--latency-msec=%d" % LATENCY_MS, "--raw"], stdin=subprocess.PIPE, env=env)
        cpu_before = cpu_seconds(tap.pid)
        started = time.monotonic()
        wall_started = time.time() * 1000
        marks = []  # wall ms at which each click was written
        second = one_second()
        blocks = args.seconds * RATE // BLOCK
        for index in range(blocks):
            due = started + index * BLOCK / RATE
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if index * BLOCK % RATE == 0:
                marks.append(time.time() * 1000)
            player.stdin.write(second[index % len(second)])
            player.stdin.flush()
        player.stdin.close()
        player.wait()
        time.sleep(0.5)
        elapsed = time.monotonic() - started
        cpu = cpu_seconds(tap.pid) - cpu_before

        tap.stdin.write(b'{"id":2,"op":"shutdown"}\n')
        tap.stdin.flush()
        tap.wait(timeout=10)
        thread.join(timeout=10)
    finally:
        if tap.poll() is None:
            tap.kill()
        stop_pulse(folder, pulse_pid)

    def pct(values, q):
        values = sorted(values)
        return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")

    # Pair each marked chunk with the click written nearest before its own timestamp.
    delays = []
    for now, ts in arrivals:
        before = [m for m in marks if m <= ts + 250]
        if before and ts - before[-1] < 750:
            delays.append(now - (before[-1] + LATENCY_MS))
    own = [now - ts for now, ts in arrivals]
    print("capture: %.1f s, %d clicks played, %d found in chunks" % (elapsed, len(marks), len(arrivals)))
    print("qv-tap CPU: %.3f s = %.2f %% of one core" % (cpu, 100 * cpu / elapsed))
    print("click played -> chunk line read: median %.1f ms, p90 %.1f ms" % (pct(delays, 0.5), pct(delays, 0.9)))
    print("click ts -> chunk line read: median %.1f ms" % pct(own, 0.5))
    print("(wall clock at start %.0f)" % wall_started, file=sys.stderr)


if __name__ == "__main__":
    main()
