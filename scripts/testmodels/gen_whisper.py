"""Writes small Whisper models in the ggml file format that whisper.cpp loads,
with random weights: the decoded text of such a model is noise, but loading,
tokenizing and the whole decoding path run for real.

File layout (all numbers little-endian):
  magic "ggml" as uint32 0x67676d6c
  11 int32 hyper-parameters: n_vocab, n_audio_ctx, n_audio_state,
    n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
    n_text_layer, n_mels, ftype (0 f32, 1 f16)
  mel filters: int32 n_mel, int32 n_fft, n_mel * n_fft float32
  vocabulary: int32 count, then per token uint32 length and its bytes
  tensors until the end: int32 n_dims, int32 name length, int32 type
    (0 f32, 1 f16), n_dims int32 sizes (fastest first), name, data

The vocabulary is byte-level: ids 0-255 are the single bytes, so any text
tokenizes; the remaining ordinary ids are ASCII letter groups. whisper.cpp
adds the special tokens (end of text, languages, timestamps) itself.

usage: gen_whisper.py <output folder> [<ignored>]
       gen_whisper.py --tiny <output file>   (real shapes of the smallest
                                             architecture, for benchmarks)
"""
import itertools
import os
import string
import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C
N_FFT = 201  # 1 + 400 / 2
SAMPLE_RATE = 16000
# Scale of the timestamp tokens' embedding rows: stronger timestamps make the
# noise come in several timed segments rather than one.
TIMESTAMP_GAIN = 2.0


def mel_filters(n_mels, n_fft=N_FFT):
    """Triangular filters on the mel scale over the FFT bins, area-normalised."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bins = np.linspace(0.0, SAMPLE_RATE / 2, n_fft)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), n_mels + 2))
    out = np.zeros((n_mels, n_fft), dtype=np.float32)
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (bins - lo) / (mid - lo)
        down = (hi - bins) / (hi - mid)
        out[m] = np.maximum(0.0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return out


def vocabulary(count):
    """`count` distinct byte strings: the 256 single bytes, then letter groups."""
    tokens = [bytes([b]) for b in range(256)]
    seen = set(tokens)
    letters = string.ascii_lowercase
    for size in itertools.count(2):
        for group in itertools.product(letters, repeat=size - 1):
            for word in (" " + "".join(group), "".join(group) + "s", "".join(group)):
                token = word.encode("ascii")
                if token not in seen:
                    seen.add(token)
                    tokens.append(token)
                    if len(tokens) == count:
                        return tokens


def tensors(h, rng, ftype):
    """(name, array in ggml order, stored as f16?) for every weight whisper.cpp expects."""
    s_a, s_t = h["n_audio_state"], h["n_text_state"]
    wide = np.float16 if ftype == 1 else np.float32

    def w(*shape, scale=None):
        # ggml sizes run fastest first; numpy shapes run slowest first.
        fan_in = shape[0]
        scale = scale if scale is not None else 1.0 / np.sqrt(fan_in)
        return (rng.standard_normal(tuple(reversed(shape))) * scale).astype(np.float32)

    def ln(n):
        return (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32), (0.1 * rng.standard_normal(n)).astype(np.float32)

    out = []

    def add(name, data, big):
        out.append((name, data.astype(wide if big else np.float32)))

    add("encoder.positional_embedding", w(s_a, h["n_audio_ctx"], scale=0.5), False)
    add("encoder.conv1.weight", w(3, h["n_mels"], s_a, scale=1.0 / np.sqrt(3 * h["n_mels"])), True)
    add("encoder.conv1.bias", w(1, s_a, scale=0.1), False)
    add("encoder.conv2.weight", w(3, s_a, s_a, scale=1.0 / np.sqrt(3 * s_a)), True)
    add("encoder.conv2.bias", w(1, s_a, scale=0.1), False)
    g, b = ln(s_a)
    add("encoder.ln_post.weight", g, False)
    add("encoder.ln_post.bias", b, False)

    def block(prefix, n, cross):
        parts = [("attn", "attn_ln")] + ([("cross_attn", "cross_attn_ln")] if cross else [])
        g, b = ln(n)
        add(prefix + "mlp_ln.weight", g, False)
        add(prefix + "mlp_ln.bias", b, False)
        add(prefix + "mlp.0.weight", w(n, 4 * n), True)
        add(prefix + "mlp.0.bias", w(4 * n, scale=0.1), False)
        add(prefix + "mlp.2.weight", w(4 * n, n), True)
        add(prefix + "mlp.2.bias", w(n, scale=0.1), False)
        for attn, norm in parts:
            g, b = ln(n)
            add(prefix + norm + ".weight", g, False)
            add(prefix + norm + ".bias", b, False)
            add(prefix + attn + ".query.weight", w(n, n), True)
            add(prefix + attn + ".query.bias", w(n, scale=0.1), False)
            add(prefix + attn + ".key.weight", w(n, n), True)
            add(prefix + attn + ".value.weight", w(n, n), True)
            add(prefix + attn + ".value.bias", w(n, scale=0.1), False)
            add(prefix + attn + ".out.weight", w(n, n), True)
            add(prefix + attn + ".out.bias", w(n, scale=0.1), False)

    for i in range(h["n_audio_layer"]):
        block("encoder.blocks.%d." % i, s_a, False)

    add("decoder.positional_embedding", w(s_t, h["n_text_ctx"], scale=0.5), False)
    embedding = w(s_t, h["n_vocab"], scale=1.0)
    multilingual = h["n_vocab"] >= 51865
    first_timestamp = 50364 if multilingual else 50363
    embedding[first_timestamp:] *= TIMESTAMP_GAIN
    add("decoder.token_embedding.weight", embedding, True)
    g, b = ln(s_t)
    add("decoder.ln.weight", g, False)
    add("decoder.ln.bias", b, False)
    for i in range(h["n_text_layer"]):
        block("decoder.blocks.%d." % i, s_t, True)
    return out


HPARAM_ORDER = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
                "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]


def write_model(path, h, seed):
    rng = np.random.default_rng(seed)
    # Ordinary tokens: everything below the end-of-text token, which sits at
    # 50256 in English-only vocabularies and at 50257 in multilingual ones.
    multilingual = h["n_vocab"] >= 51865
    n_words = 50257 if multilingual else 50256
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", GGML_MAGIC))
        f.write(struct.pack("<11i", *[h[k] for k in HPARAM_ORDER]))
        filters = mel_filters(h["n_mels"])
        f.write(struct.pack("<ii", h["n_mels"], N_FFT))
        f.write(filters.astype("<f4").tobytes())
        words = vocabulary(n_words)
        f.write(struct.pack("<i", len(words)))
        for word in words:
            f.write(struct.pack("<I", len(word)))
            f.write(word)
        for name, data in tensors(h, rng, h["ftype"]):
            dims = list(reversed(data.shape))
            encoded = name.encode("ascii")
            ttype = 1 if data.dtype == np.float16 else 0
            f.write(struct.pack("<iii", len(dims), len(encoded), ttype))
            f.write(struct.pack("<%di" % len(dims), *dims))
            f.write(encoded)
            f.write(data.astype(data.dtype.newbyteorder("<")).tobytes())
    os.replace(tmp, path)


# A small model for the tests: the real context sizes (30 s windows, 448 text
# positions, multilingual vocabulary), narrow and shallow otherwise.
SMALL = dict(n_vocab=51865, n_audio_ctx=1500, n_audio_state=32, n_audio_head=2, n_audio_layer=1,
             n_text_ctx=64, n_text_state=32, n_text_head=2, n_text_layer=1, n_mels=80, ftype=1)
# The smallest real architecture ("tiny"), for benchmarks only.
TINY = dict(n_vocab=51865, n_audio_ctx=1500, n_audio_state=384, n_audio_head=6, n_audio_layer=4,
            n_text_ctx=448, n_text_state=384, n_text_head=6, n_text_layer=4, n_mels=80, ftype=1)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--tiny":
        write_model(sys.argv[2], TINY, seed=7)
        return
    if len(sys.argv) < 2:
        sys.exit("usage: gen_whisper.py <output folder> | --tiny <output file>")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_model(os.path.join(out, "ggml-small-random.bin"), SMALL, seed=1)
    # A second model with other weights and a shorter text context, for model switches.
    other = dict(SMALL, n_text_ctx=48)
    write_model(os.path.join(out, "ggml-other-random.bin"), other, seed=2)


if __name__ == "__main__":
    main()
