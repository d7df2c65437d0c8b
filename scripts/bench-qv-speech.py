#!/usr/bin/env python3
"""qv-speech against PocketSphinx's own command-line decoder, in one run.

1. Real-time factor of a "transcribe" request on 60 s of speech (jfk.wav and the
   LibriVox excerpts of pocketsphinx-testdata, joined and cut to 60 s), against
   pocketsphinx_continuous on the same file with the same model. Both count CPU seconds
   of the whole process (model loading included) divided by 60, the least of three
   alternating runs.
2. Delay from a "chunk" line to the next "partial" line of a stream fed 100 ms chunks at
   the pace of real time (median and 90th percentile).

usage: scripts/bench-qv-speech.py <qv-speech binary> <jfk.wav> [--stream-only]
"""
import base64
import glob
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

MODEL = "/usr/share/pocketsphinx/model/en-us"


def samples_of(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return w.readframes(w.getnframes())


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main():
    binary, jfk = sys.argv[1], sys.argv[2]
    pieces = [samples_of(jfk)] + [samples_of(p) for p in sorted(glob.glob(
        "/usr/share/pocketsphinx/test/data/librivox/*.wav"))]
    audio = b""
    while len(audio) < 60 * 16000 * 2:
        for piece in pieces:
            audio += piece
    audio = audio[:60 * 16000 * 2]
    stream_only = "--stream-only" in sys.argv[3:]
    with tempfile.TemporaryDirectory() as tmp:
        if stream_only:
            return stream_delay(binary, audio)
        path = os.path.join(tmp, "speech60.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(audio)

        # Alternating runs, the least CPU time of each: a busy machine only adds time.
        cli = ours = float("inf")
        for _ in range(3):
            before = child_cpu()
            subprocess.run(["pocketsphinx_continuous", "-infile", path, "-hmm", MODEL + "/en-us",
                            "-lm", MODEL + "/en-us.lm.bin", "-dict", MODEL + "/cmudict-en-us.dict",
                            "-logfn", "/dev/null"], capture_output=True, check=True)
            cli = min(cli, child_cpu() - before)

            before = child_cpu()
            request = json.dumps({"id": 1, "audioPath": path, "stream": False}) + "\n"
            run = subprocess.run([binary], input=request, capture_output=True, text=True, check=True)
            ours = min(ours, child_cpu() - before)
            assert "text" in json.loads(run.stdout.splitlines()[-1])
    print(f"transcribe, 60 s of speech: qv-speech RTF {ours / 60:.3f}, "
          f"pocketsphinx_continuous RTF {cli / 60:.3f}, ratio {ours / cli:.3f}")

    stream_delay(binary, audio)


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
