#!/usr/bin/python3
"""Scripted spelling classifiers (one window of mono audio in, class logits out).

Audio-driven models: logit i is sample i of the window (i < number of
outputs), and the window's last sample is added to logit 0. So a test picks
the predicted class and its confidence with the first samples of its audio
(logit L on class k, 0 elsewhere, gives p = e^L / (e^L + C - 1)), and sees
the cut and padding of the window through its last sample. The input has a
fixed shape [1, window], so a window of the wrong length fails the run.

Fixed models ignore the audio's values and always predict one class with one
confidence, for end-to-end tests whose line audio comes out of the
voice-activity detector.

Models (all .ort; unless noted: input "waveform" [1, 16000] float, output
"logits" [1, 36] float, no metadata):
  spelling_default        audio-driven, no metadata (the defaults hold)
  spelling_rate8k         sample_rate "8000", clip_seconds "0.5": window 4000
  spelling_names          input_name "audio", output_name "scores"
  spelling_classes3       classes ["a", "b", "c"] with 36 outputs
  spelling_classes_escaped classes [ "x\\"y" "k"  "seven", ] (3 outputs)
  spelling_classes_bad    classes [a, b]: rejected, the 36 defaults hold
  spelling_classes_empty  classes []: rejected, the 36 defaults hold
  spelling_classes_unclosed classes ["a", "b]: rejected, the 36 defaults hold
  spelling_classes_commas classes [,,"p\\\\q" ,]: one class, p\\q
  spelling_bad_numbers    sample_rate "fast", clip_seconds "abc",
                          input_name "", output_name "": all ignored
  spelling_clip_zero      clip_seconds "0": window of 1 sample
  spelling_round_half     sample_rate "5", clip_seconds "0.5": 2.5 rounds
                          away from zero, window 3
  spelling_clip_long      clip_seconds " 2.5s", sample_rate "+16000xyz": window 40000
  spelling_clip_nan       clip_seconds "nan", sample_rate "99999999999": both ignored
  spelling_clip_huge      clip_seconds "1e30" (input length free): a window no
                          tensor can hold, so every prediction fails
  spelling_fixed_d90      fixed: class "d" at 0.9
  spelling_fixed_a35      fixed: class "a" at 0.35
  spelling_fixed_seven60  fixed: class "seven" at 0.6
  spelling_double_input   input element type double (not served)
  spelling_int64_output   output element type int64 (not served)
  spelling_empty_output   output of shape [1, 0]
"""
import math

import ortkit
from ortkit import TensorProto, helper, np

NUM_DEFAULT_CLASSES = 36


def audio_logits(nodes, inits, x, window, classes, out):
    """Adds nodes computing `out` [1, classes] from `x` [1, window]."""
    if window >= classes:
        nodes.append(ortkit.const("head_starts", np.array([0], dtype=np.int64)))
        nodes.append(ortkit.const("head_ends", np.array([classes], dtype=np.int64)))
        nodes.append(ortkit.const("last_starts", np.array([window - 1], dtype=np.int64)))
        nodes.append(ortkit.const("last_ends", np.array([window], dtype=np.int64)))
        nodes.append(ortkit.const("axes", np.array([1], dtype=np.int64)))
        onehot = np.zeros((1, classes), dtype=np.float32)
        onehot[0, 0] = 1.0
        nodes.append(ortkit.const("onehot0", onehot))
        nodes.append(helper.make_node("Slice", [x, "head_starts", "head_ends", "axes"], ["head"]))
        nodes.append(helper.make_node("Slice", [x, "last_starts", "last_ends", "axes"], ["last"]))
        nodes.append(helper.make_node("Mul", ["last", "onehot0"], ["marker"]))
        nodes.append(helper.make_node("Add", ["head", "marker"], [out]))
    else:
        m = np.zeros((window, classes), dtype=np.float32)
        for j in range(window):
            m[j, j] = 1.0
        m[window - 1, 0] += 1.0
        nodes.append(ortkit.const("select", m))
        nodes.append(helper.make_node("MatMul", [x, "select"], [out]))


def build(out_dir, conv, name, window=16000, classes=NUM_DEFAULT_CLASSES, in_name="waveform",
          out_name="logits", metadata=None, fixed=None, in_type=TensorProto.FLOAT,
          out_type=TensorProto.FLOAT, empty_output=False, in_dim=None):
    nodes, inits = [], []
    x = in_name
    if in_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", [in_name], ["x_float"], to=TensorProto.FLOAT))
        x = "x_float"
    logits = out_name if (out_type == TensorProto.FLOAT and not empty_output) else "raw"
    if fixed is None:
        audio_logits(nodes, inits, x, window, classes, logits)
    else:
        index, confidence = fixed
        value = math.log(confidence * (classes - 1) / (1.0 - confidence))
        scripted = np.zeros((1, classes), dtype=np.float32)
        scripted[0, index] = value
        audio_logits(nodes, inits, x, window, classes, "heard")
        nodes.append(ortkit.const("zero", np.array(0.0, dtype=np.float32)))
        nodes.append(ortkit.const("scripted", scripted))
        nodes.append(helper.make_node("Mul", ["heard", "zero"], ["silenced"]))
        nodes.append(helper.make_node("Add", ["silenced", "scripted"], [logits]))
    out_shape = [1, classes]
    if empty_output:
        nodes.append(ortkit.const("empty_starts", np.array([0], dtype=np.int64)))
        nodes.append(ortkit.const("empty_ends", np.array([0], dtype=np.int64)))
        nodes.append(ortkit.const("empty_axes", np.array([1], dtype=np.int64)))
        nodes.append(helper.make_node("Slice", [logits, "empty_starts", "empty_ends", "empty_axes"], [out_name]))
        out_shape = [1, 0]
    elif out_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", [logits], [out_name], to=out_type))
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info(in_name, in_type, [1, in_dim or window])],
        [helper.make_tensor_value_info(out_name, out_type, out_shape)],
        initializer=inits)
    ortkit.save(ortkit.make_model(graph, metadata), out_dir, name, conv)


def main():
    out, conv = ortkit.args()
    build(out, conv, "spelling_default")
    build(out, conv, "spelling_rate8k", window=4000, metadata={"sample_rate": "8000", "clip_seconds": "0.5"})
    build(out, conv, "spelling_names", in_name="audio", out_name="scores",
          metadata={"input_name": "audio", "output_name": "scores"})
    build(out, conv, "spelling_classes3", metadata={"classes": '["a", "b", "c"]'})
    build(out, conv, "spelling_classes_escaped", classes=3,
          metadata={"classes": '  [ "x\\"y" "k"  "seven", ]\n'})
    build(out, conv, "spelling_classes_bad", metadata={"classes": "[a, b]"})
    build(out, conv, "spelling_classes_empty", metadata={"classes": "[]"})
    build(out, conv, "spelling_classes_unclosed", metadata={"classes": '["a", "b]'})
    build(out, conv, "spelling_classes_commas", metadata={"classes": '[,,"p\\\\q" ,]'})
    build(out, conv, "spelling_bad_numbers",
          metadata={"sample_rate": "fast", "clip_seconds": "abc", "input_name": "", "output_name": ""})
    build(out, conv, "spelling_clip_zero", window=1, metadata={"clip_seconds": "0"})
    build(out, conv, "spelling_round_half", window=3, metadata={"sample_rate": "5", "clip_seconds": "0.5"})
    build(out, conv, "spelling_clip_long", window=40000,
          metadata={"clip_seconds": " 2.5s", "sample_rate": "+16000xyz"})
    build(out, conv, "spelling_clip_nan", metadata={"clip_seconds": "nan", "sample_rate": "99999999999"})
    build(out, conv, "spelling_clip_huge", in_dim="samples", metadata={"clip_seconds": "1e30"})
    build(out, conv, "spelling_fixed_d90", fixed=(3, 0.9))
    build(out, conv, "spelling_fixed_a35", fixed=(0, 0.35))
    build(out, conv, "spelling_fixed_seven60", fixed=(33, 0.6))
    build(out, conv, "spelling_double_input", in_type=TensorProto.DOUBLE)
    build(out, conv, "spelling_int64_output", out_type=TensorProto.INT64)
    build(out, conv, "spelling_empty_output", empty_output=True)


if __name__ == "__main__":
    main()
