#!/usr/bin/python3
"""Stand-in speaker diarization models and two-voice test audio.

No trained segmentation or speaker-embedding weights ship with this
repository. These small graphs have exactly the inputs and outputs the
diarization engine expects and compute honest, if crude, functions of the
audio:

  segmentation.ort  "waveform" [1, 1, 160000] -> "scores" [1, 589, 3]
      Frames of 991 samples every 270 (the engine's receptive field). A frame
      is speech when its energy, smoothed over 21 frames, exceeds both an
      absolute floor and 2 % of the chunk's loudest frame. Its voice is "low"
      when more than 0.8 % of the smoothed energy lies below 200 Hz (a low
      fundamental), else "high". Local speaker 0 is the low voice, 1 the high
      voice, 2 never speaks; scores are exactly 0 or 1.
  embedding.ort     "fbank" [1, frames, 80], "weights" [1, W] -> "embedding" [1, 256]
      The weights are stretched onto the filter-bank frames (nearest), the
      weighted mean filter bank loses its mean over the bins (so loudness
      drops out) and a fixed random projection maps it to 256 values.

Malformed variants for error tests:
  segmentation_rank2.ort   output [1, 589] (wrong rank)
  segmentation_int.ort     output of int64 scores
  segmentation_other.ort   output [1, 300, 3] (other frame count)
  embedding_short.ort      output of 128 values instead of 256
  embedding_swapped.ort    inputs in the order "weights", "fbank"

Audio (16 kHz 16-bit mono WAV, synthesised with espeak-ng):
  two_voices.wav + two_voices.json  a low and a high voice taking turns with
      pauses; the JSON lists every turn's voice, start and end in seconds.
"""
import json
import os
import subprocess
import wave

import ortkit
from ortkit import TensorProto, helper, np

CHUNK = 160000
FRAMES = 589
HOP = 270
WIDTH = 991
SPEAKERS = 3
BINS = 80
DIM = 256
SEED = 20251217

SMOOTH = 21
LOW_CUTOFF_HZ = 200.0
LOW_SHARE = 0.008
REL_FLOOR = 0.02
ABS_FLOOR = WIDTH * 1e-4  # a frame RMS of 0.01 (-40 dBFS)


def lowpass_taps(cutoff, taps=401, rate=16000.0):
    n = np.arange(taps) - (taps - 1) / 2.0
    h = np.sinc(2.0 * cutoff / rate * n) * np.hamming(taps)
    return (h / h.sum()).astype(np.float32)


def conv_ones(nodes, x, out, width, stride, pad):
    name = f"{out}_kernel"
    nodes.append(ortkit.const(name, np.ones((1, 1, width), dtype=np.float32)))
    nodes.append(helper.make_node("Conv", [x, name], [out], strides=[stride], pads=[pad, pad]))


def segmentation(out_dir, conv, name="segmentation", rank2=False, int_out=False, frames=FRAMES):
    nodes = []
    hop = HOP
    if frames != FRAMES:
        hop = (CHUNK - WIDTH) // (frames - 1)
    nodes.append(helper.make_node("Mul", ["waveform", "waveform"], ["sq"]))
    conv_ones(nodes, "sq", "energy_raw", WIDTH, hop, 0)
    nodes.append(ortkit.const("lp", lowpass_taps(LOW_CUTOFF_HZ).reshape(1, 1, -1)))
    nodes.append(helper.make_node("Conv", ["waveform", "lp"], ["low"], pads=[200, 200]))
    nodes.append(helper.make_node("Mul", ["low", "low"], ["low_sq"]))
    conv_ones(nodes, "low_sq", "low_raw", WIDTH, hop, 0)
    half = SMOOTH // 2
    conv_ones(nodes, "energy_raw", "energy", SMOOTH, 1, half)
    conv_ones(nodes, "low_raw", "low_energy", SMOOTH, 1, half)
    # Speech: smoothed energy above max(absolute floor, share of the loudest frame).
    nodes.append(helper.make_node("ReduceMax", ["energy"], ["loudest"], keepdims=1))
    nodes.append(ortkit.const("rel", np.array(REL_FLOOR, dtype=np.float32)))
    nodes.append(ortkit.const("abs", np.array(ABS_FLOOR * SMOOTH, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", ["loudest", "rel"], ["rel_floor"]))
    nodes.append(helper.make_node("Max", ["rel_floor", "abs"], ["floor"]))
    nodes.append(helper.make_node("Greater", ["energy", "floor"], ["speech"]))
    # Voice: share of the energy below the cutoff.
    nodes.append(ortkit.const("share", np.array(LOW_SHARE, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", ["energy", "share"], ["share_energy"]))
    nodes.append(helper.make_node("Greater", ["low_energy", "share_energy"], ["is_low"]))
    nodes.append(helper.make_node("Not", ["is_low"], ["is_high"]))
    nodes.append(helper.make_node("And", ["speech", "is_low"], ["low_speaks"]))
    nodes.append(helper.make_node("And", ["speech", "is_high"], ["high_speaks"]))
    nodes.append(helper.make_node("Cast", ["low_speaks"], ["s0"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("Cast", ["high_speaks"], ["s1"], to=TensorProto.FLOAT))
    nodes.append(ortkit.const("zero", np.array(0.0, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", ["s0", "zero"], ["s2"]))
    nodes.append(helper.make_node("Concat", ["s0", "s1", "s2"], ["stacked"], axis=1))  # [1, 3, F]
    out_type = TensorProto.INT64 if int_out else TensorProto.FLOAT
    if rank2:
        nodes.append(ortkit.const("rank2_shape", np.array([1, -1], dtype=np.int64)))
        nodes.append(helper.make_node("Reshape", ["stacked", "rank2_shape"], ["scores"]))
        out_shape = [1, SPEAKERS * frames]
    else:
        target = "scores_f" if int_out else "scores"
        nodes.append(helper.make_node("Transpose", ["stacked"], [target], perm=[0, 2, 1]))
        if int_out:
            nodes.append(helper.make_node("Cast", ["scores_f"], ["scores"], to=TensorProto.INT64))
        out_shape = [1, frames, SPEAKERS]
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, 1, CHUNK])],
        [helper.make_tensor_value_info("scores", out_type, out_shape)])
    ortkit.save(ortkit.make_model(graph), out_dir, name, conv)


def embedding(out_dir, conv, name="embedding", dim=DIM, swapped=False):
    rng = np.random.default_rng(SEED)
    projection = (rng.standard_normal((BINS, DIM)) / np.sqrt(BINS)).astype(np.float32)[:, :dim]
    nodes = [
        helper.make_node("Shape", ["fbank"], ["fbank_shape"]),
        ortkit.const("frames_index", np.array([1], dtype=np.int64)),
        helper.make_node("Gather", ["fbank_shape", "frames_index"], ["frames"], axis=0),
        ortkit.const("one_one", np.array([1, 1], dtype=np.int64)),
        helper.make_node("Concat", ["one_one", "frames"], ["sizes"], axis=0),
        ortkit.const("w3_shape", np.array([1, 1, -1], dtype=np.int64)),
        helper.make_node("Reshape", ["weights", "w3_shape"], ["w3"]),
        helper.make_node("Resize", ["w3", "", "", "sizes"], ["w"], mode="nearest",
                         coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
        helper.make_node("MatMul", ["w", "fbank"], ["weighted_sum"]),  # [1, 1, 80]
        helper.make_node("ReduceSum", ["w", "frames_index_axis"], ["weight_total"], keepdims=1),
        helper.make_node("Div", ["weighted_sum", "weight_total"], ["mean"]),
        helper.make_node("ReduceMean", ["mean"], ["level"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["mean", "level"], ["shape"]),
        ortkit.const("projection", projection),
        helper.make_node("MatMul", ["shape", "projection"], ["projected"]),
        ortkit.const("out_shape", np.array([1, dim], dtype=np.int64)),
        helper.make_node("Reshape", ["projected", "out_shape"], ["embedding"]),
    ]
    nodes.insert(0, ortkit.const("frames_index_axis", np.array([2], dtype=np.int64)))
    fbank_in = helper.make_tensor_value_info("fbank", TensorProto.FLOAT, [1, "frames", BINS])
    weights_in = helper.make_tensor_value_info("weights", TensorProto.FLOAT, [1, "num_weights"])
    inputs = [weights_in, fbank_in] if swapped else [fbank_in, weights_in]
    graph = helper.make_graph(
        nodes, name, inputs,
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])])
    ortkit.save(ortkit.make_model(graph), out_dir, name, conv)


# ---------------------------------------------------------------- audio

VOICES = {
    "low": ["-v", "en-us+m3", "-p", "0", "-s", "150"],
    "high": ["-v", "en-us+f4", "-p", "99", "-s", "150"],
}
SCRIPT = [
    ("low", "The quick brown fox jumps over the lazy dog near the river bank."),
    ("high", "She sells sea shells by the sea shore every single summer morning."),
    ("low", "Our meeting starts at nine, so bring the budget notes along."),
    ("high", "Please send the final report before lunch on Friday."),
]
PAUSE_S = 1.2
RATE = 16000


def speak(voice, text, tmp):
    subprocess.run(["espeak-ng", *VOICES[voice], "-w", tmp, text], check=True)
    with wave.open(tmp, "rb") as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768.0
    os.remove(tmp)
    # Band-limited resampling to 16 kHz.
    n_out = int(round(len(x) * RATE / rate))
    spectrum = np.fft.rfft(x)
    keep = n_out // 2 + 1
    y = np.fft.irfft(spectrum[:keep], n_out) * (n_out / len(x))
    # Trim the synthesiser's leading and trailing silence.
    loud = np.nonzero(np.abs(y) > 0.01)[0]
    return y[loud[0]:loud[-1] + 1] if len(loud) else y


def two_voices(out_dir):
    pieces, turns, t = [np.zeros(int(0.5 * RATE))], [], 0.5
    for k, (voice, text) in enumerate(SCRIPT):
        y = speak(voice, text, os.path.join(out_dir, f"piece{k}.wav"))
        turns.append({"voice": voice, "start": round(t, 4), "end": round(t + len(y) / RATE, 4), "text": text})
        pieces.append(y)
        t += len(y) / RATE
        pieces.append(np.zeros(int(PAUSE_S * RATE)))
        t += PAUSE_S
    audio = np.concatenate(pieces)
    audio = audio / max(np.max(np.abs(audio)), 1e-9) * 0.5
    pcm = np.round(audio * 32767).astype(np.int16)
    with wave.open(os.path.join(out_dir, "two_voices.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())
    with open(os.path.join(out_dir, "two_voices.json"), "w") as f:
        json.dump({"sample_rate": RATE, "seconds": len(pcm) / RATE, "turns": turns}, f, indent=1)


def main():
    out, conv = ortkit.args()
    segmentation(out, conv)
    segmentation(out, conv, "segmentation_rank2", rank2=True)
    segmentation(out, conv, "segmentation_int", int_out=True)
    segmentation(out, conv, "segmentation_other", frames=300)
    embedding(out, conv)
    embedding(out, conv, "embedding_short", dim=128)
    embedding(out, conv, "embedding_swapped", swapped=True)
    two_voices(out)


if __name__ == "__main__":
    main()
