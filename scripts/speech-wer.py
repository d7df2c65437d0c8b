#!/usr/bin/env python3
"""Word error rate of qv-speech's real backend on the recordings with transcripts in
Debian's pocketsphinx-testdata (the LibriVox excerpts), and on jfk.wav.

usage: scripts/speech-wer.py <qv-speech binary> [jfk.wav]
"""
import json
import os
import re
import subprocess
import sys

DATA = "/usr/share/pocketsphinx/test/data/librivox"
JFK_TRUTH = ("And so my fellow Americans, ask not what your country can do for you, "
             "ask what you can do for your country.")


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def edits(hyp, ref):
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
            diagonal = up
    return row[len(hyp)]


def main():
    binary = sys.argv[1]
    items = []
    with open(os.path.join(DATA, "transcription")) as lines:
        for line in lines:
            match = re.match(r"\s*(.*?)\s*\((\S+)\)\s*$", line)
            if match:
                text = match.group(1).replace("<s>", "").replace("</s>", "")
                items.append((os.path.join(DATA, match.group(2) + ".wav"), text))
    if len(sys.argv) > 2:
        items.append((sys.argv[2], JFK_TRUTH))
    requests = "".join(json.dumps({"id": i, "audioPath": path, "stream": False}) + "\n"
                       for i, (path, _) in enumerate(items))
    run = subprocess.run([binary], input=requests, capture_output=True, text=True, check=True)
    replies = {}
    for line in run.stdout.splitlines()[1:]:
        reply = json.loads(line)
        replies[reply["id"]] = reply
    total_edits = total_words = 0
    for i, (path, truth) in enumerate(items):
        hyp = replies[i].get("text", "")
        e, n = edits(words(hyp), words(truth)), len(words(truth))
        total_edits += e
        total_words += n
        print(f"{os.path.basename(path)}: WER {e / n:.3f}  {hyp!r}")
    print(f"overall WER {total_edits / total_words:.3f} ({total_edits} edits / {total_words} words)")


if __name__ == "__main__":
    main()
