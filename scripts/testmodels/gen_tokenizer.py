"""Writes the shared test vocabulary as tokenizer.bin, with the ids that the
reference encoders of vocab.py give for a few texts (expected.tsv), so that the
C++ tokenizer can be checked against the vocabulary the model generators use.

expected.tsv lines: <encoding: bpe or lm> TAB <text> TAB <ids, space-separated>
(the text holds no tab or line feed).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vocab  # noqa: E402

TEXTS = [
    " ask not what your country can do for you",
    "And so, my fellow Americans",
    " Hello world",
    "the then there",
    " caf\u00e9 na\u00efve zebra",
    "Kubernetes",
    " andworld andseven",  # byte-pair and longest match differ here
    " \u65e5\u672c",  # two characters outside the vocabulary: byte fallback
    "",
]


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: gen_tokenizer.py <output folder> [<onnx-to-ort>]")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    v = vocab.build_vocab()
    vocab.write_tokenizer_bin(os.path.join(out, "tokenizer.bin"), v.tokens)
    with open(os.path.join(out, "expected.tsv"), "w", encoding="utf-8") as f:
        for text in TEXTS:
            f.write("bpe\t%s\t%s\n" % (text, " ".join(map(str, v.encode(text)))))
            f.write("lm\t%s\t%s\n" % (text, " ".join(map(str, v.encode_longest_match(text)))))


if __name__ == "__main__":
    main()
