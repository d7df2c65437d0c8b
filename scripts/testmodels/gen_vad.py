"""Synthetic models with the Silero voice-activity interface.

Inputs "input" float [1, 576] (64 context samples, then 512 new samples),
"state" float [2, 1, 128], "sr" int64 scalar; outputs "output" and "stateN".

- scripted.ort: output [1, 1] = mean of the 512 new samples x sr / 16000;
  stateN = state. A hop whose samples all equal p scores exactly p.
- counter.ort: output [1, 1] = 0.01 x state[0, 0, 0] + input[0, 0] (the
  first context sample); stateN = state + 1. The n-th call of a stream
  (from 0) scores 0.01 n plus the sample 448 of the previous hop, so a state
  or context left over from another stream shows.
- empty_output.ort: like scripted, but "output" has no elements.
- short_state.ort: like scripted, but "stateN" has 128 elements.
- wide_input.ort: like scripted, but "input" is [1, 600], so every run of a
  [1, 576] input is refused by the runtime.
"""
import ortkit
from ortkit import TensorProto, helper, np


def io(input_width=576):
    inputs = [
        helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, input_width]),
        helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
        helper.make_tensor_value_info("sr", TensorProto.INT64, []),
    ]
    return inputs


def outputs(output_shape, state_shape):
    return [
        helper.make_tensor_value_info("output", TensorProto.FLOAT, output_shape),
        helper.make_tensor_value_info("stateN", TensorProto.FLOAT, state_shape),
    ]


def i64(name, values):
    return ortkit.const(name, np.array(values, dtype=np.int64))


def scripted_probability():
    """Nodes computing "prob" [1, 1] = mean(input[:, 64:]) * sr / 16000."""
    return [
        i64("starts", [64]),
        i64("ends", [576]),
        i64("axes", [1]),
        helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["new_samples"]),
        helper.make_node("ReduceMean", ["new_samples"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Cast", ["sr"], ["sr_float"], to=TensorProto.FLOAT),
        ortkit.const("rate", np.array(16000.0, dtype=np.float32)),
        helper.make_node("Div", ["sr_float", "rate"], ["sr_scale"]),
        helper.make_node("Mul", ["mean", "sr_scale"], ["prob"]),
    ]


def scripted():
    nodes = scripted_probability() + [
        helper.make_node("Identity", ["prob"], ["output"]),
        helper.make_node("Identity", ["state"], ["stateN"]),
    ]
    return helper.make_graph(nodes, "vad_scripted", io(), outputs([1, 1], [2, 1, 128]))


def counter():
    nodes = [
        ortkit.const("one", np.array(1.0, dtype=np.float32)),
        helper.make_node("Add", ["state", "one"], ["stateN"]),
        i64("zero2", [0, 0]),
        i64("one2", [1, 1]),
        i64("axes2", [0, 1]),
        helper.make_node("Slice", ["input", "zero2", "one2", "axes2"], ["first_context"]),  # [1, 1]
        helper.make_node("Reshape", ["state", "flat_shape"], ["state_flat"]),
        i64("flat_shape", [1, 256]),
        helper.make_node("Slice", ["state_flat", "zero2", "one2", "axes2"], ["state0"]),  # [1, 1]
        ortkit.const("step", np.array(0.01, dtype=np.float32)),
        helper.make_node("Mul", ["state0", "step"], ["count_part"]),
        helper.make_node("Add", ["count_part", "first_context"], ["output"]),
    ]
    # Constants first so that the graph is in topological order.
    nodes.sort(key=lambda n: 0 if n.op_type == "Constant" else 1)
    return helper.make_graph(nodes, "vad_counter", io(), outputs([1, 1], [2, 1, 128]))


def empty_output():
    nodes = scripted_probability() + [
        i64("e_starts", [0]),
        i64("e_ends", [0]),
        i64("e_axes", [1]),
        helper.make_node("Slice", ["prob", "e_starts", "e_ends", "e_axes"], ["output"]),
        helper.make_node("Identity", ["state"], ["stateN"]),
    ]
    return helper.make_graph(nodes, "vad_empty_output", io(), outputs([1, 0], [2, 1, 128]))


def short_state():
    nodes = scripted_probability() + [
        helper.make_node("Identity", ["prob"], ["output"]),
        i64("s_starts", [0]),
        i64("s_ends", [1]),
        i64("s_axes", [0]),
        helper.make_node("Slice", ["state", "s_starts", "s_ends", "s_axes"], ["stateN"]),
    ]
    return helper.make_graph(nodes, "vad_short_state", io(), outputs([1, 1], [1, 1, 128]))


def wide_input():
    nodes = scripted_probability() + [
        helper.make_node("Identity", ["prob"], ["output"]),
        helper.make_node("Identity", ["state"], ["stateN"]),
    ]
    return helper.make_graph(nodes, "vad_wide_input", io(600), outputs([1, 1], [2, 1, 128]))


def main():
    out, conv = ortkit.args()
    for name, graph in (("scripted", scripted()), ("counter", counter()), ("empty_output", empty_output()),
                        ("short_state", short_state()), ("wide_input", wide_input())):
        ortkit.save(ortkit.make_model(graph), out, name, conv, onnx_copy=(name == "scripted"))


if __name__ == "__main__":
    main()
