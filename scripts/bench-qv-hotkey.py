#!/usr/bin/python3
"""Measurements of qv-hotkey on the real desktop, driven through its pipes.

    /usr/bin/python3 scripts/bench-qv-hotkey.py [--build build] [--presses 50]

Starts a private Xvfb (scripts/services.sh is not needed: the script starts and
stops its own) unless DISPLAY is already set, then measures:

  1. key latency: from an XTest key press of an armed key (cmd+shift+f5, posted
     through libXtst in this process) to reading the "keydown" line; median and
     95th percentile over --presses presses;
  2. "inject" with "restoreMs" 50 and "dryRun" true: from writing the request
     to reading its reply (the 50 ms wait included);
  3. CPU time of the process while a key is armed and nothing happens, over
     --idle seconds (goal: none; the main loop waits in poll without a timeout).
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import select
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        display += chunk
    os.close(r)
    os.environ["DISPLAY"] = ":" + display.decode().strip()
    return proc


class Helper:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.buf = b""
        self.read()  # ready line

    def write(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())

    def read(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise SystemExit("no line from qv-hotkey")
            self.buf += os.read(self.proc.stdout.fileno(), 65536)
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--presses", type=int, default=50)
    parser.add_argument("--idle", type=float, default=3.0)
    args = parser.parse_args()

    xvfb = None if os.environ.get("DISPLAY") else start_xvfb()
    try:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        display = x11.XOpenDisplay(None)
        keys = [x11.XKeysymToKeycode(display, sym) for sym in (0xFFEB, 0xFFE1, 0xFFC2)]  # Super_L Shift_L F5

        def post(down):
            for code in (keys if down else reversed(keys)):
                xtst.XTestFakeKeyEvent(display, code, 1 if down else 0, 0)
            x11.XFlush(display)

        helper = Helper(os.path.join(args.build, "qv-hotkey", "qv-hotkey"))
        helper.write({"id": 1, "op": "arm", "key": "cmd+shift+f5", "record": False})
        assert helper.read().get("ok"), "arm failed"

        delays = []
        for _ in range(args.presses):
            start = time.perf_counter()
            post(True)
            line = helper.read()
            delays.append((time.perf_counter() - start) * 1000)
            assert line == {"event": "keydown"}, line
            post(False)
            assert helper.read()["event"] == "keyup"
        delays.sort()
        print(f"XTest press to keydown line: median {statistics.median(delays):.2f} ms, "
              f"p95 {delays[int(len(delays) * 0.95) - 1]:.2f} ms over {len(delays)} presses")

        times = []
        for i in range(10):
            start = time.perf_counter()
            helper.write({"id": i, "op": "inject", "text": "benchmark text", "restoreMs": 50, "dryRun": True})
            reply = helper.read()
            times.append((time.perf_counter() - start) * 1000)
            assert reply.get("restored") is True, reply
        print(f"inject (restoreMs 50, dryRun) request to reply: median {statistics.median(times):.1f} ms")

        before = helper.cpu_seconds()
        time.sleep(args.idle)
        used = helper.cpu_seconds() - before
        print(f"CPU while armed and idle: {used * 1000:.0f} ms over {args.idle:.0f} s")

        helper.write({"id": "end", "op": "shutdown"})
        helper.read()
        helper.proc.wait(10)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
