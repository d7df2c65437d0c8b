"""Models that show what our ONNX-to-ORT conversion keeps.

- metadata.ort: custom metadata entries and an input/output with free
  dimensions ("batch", "samples"); y = x * 2.
- no_inputs.ort: a graph without inputs whose output is a constant.
- metadata.onnx: the same graph as metadata.ort, in ONNX format.
"""
import ortkit
from ortkit import TensorProto, helper, np

out, conv = ortkit.args()

x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", "samples"])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", "samples"])
graph = helper.make_graph(
    [ortkit.const("two", np.array(2.0, dtype=np.float32)), helper.make_node("Mul", ["x", "two"], ["y"])],
    "scale", [x], [y])
model = ortkit.make_model(graph, metadata={"sample_rate": 16000, "classes": '["a","b"]', "note": "caf\u00e9 / ok"})
ortkit.save(model, out, "metadata", conv, onnx_copy=True)

weights = helper.make_tensor_value_info("weights", TensorProto.FLOAT, [2, 3])
graph = helper.make_graph(
    [ortkit.const("weights", np.arange(6, dtype=np.float32).reshape(2, 3))], "constants", [], [weights])
ortkit.save(ortkit.make_model(graph), out, "no_inputs", conv)
