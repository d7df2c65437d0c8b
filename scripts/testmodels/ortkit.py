"""Shared helpers for the synthetic test-model generators.

Each generator script scripts/testmodels/gen_<name>.py is run by the build as
    /usr/bin/python3 gen_<name>.py <output folder> <path of onnx-to-ort>
and writes its models into the output folder. Use save() to write a graph
both as ONNX and, converted by our own onnx-to-ort, in ONNX Runtime format.
"""
import json
import os
import subprocess
import sys

import numpy as np  # noqa: F401  (re-exported for generators)
import onnx
from onnx import TensorProto, helper, numpy_helper  # noqa: F401

OPSET = 17
IR_VERSION = 8


def args():
    """Returns (output folder, converter path) from the command line."""
    if len(sys.argv) != 3:
        sys.exit("usage: gen_<name>.py <output folder> <onnx-to-ort>")
    out, conv = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    return out, conv


def make_model(graph, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    if metadata:
        helper.set_model_props(model, {k: str(v) for k, v in metadata.items()})
    onnx.checker.check_model(model)
    return model


def save(model, out_dir, name, converter, onnx_copy=False):
    """Writes <name>.ort (ONNX Runtime format); with onnx_copy also <name>.onnx.

    Also records where the .ort file holds the values of the model's constant
    tensors (record_tensor_data). Returns the path of the .ort file.
    """
    onnx_path = os.path.join(out_dir, name + ".onnx")
    ort_path = os.path.join(out_dir, name + ".ort")
    onnx.save(model, onnx_path)
    subprocess.run([converter, onnx_path, ort_path], check=True)
    if not onnx_copy:
        os.remove(onnx_path)
    record_tensor_data(model, out_dir, name + ".ort")
    return ort_path


TENSOR_DATA_FILE = "tensor-data.json"


def record_tensor_data(model, out_dir, ort_name):
    """Adds to <out_dir>/tensor-data.json the byte ranges [start, end) of <ort_name>
    that hold the values of the model's constant tensors of 64 bytes or more (found
    by their bytes). Damage tests read them: a changed byte there changes a weight,
    not the structure the runtime reads."""
    with open(os.path.join(out_dir, ort_name), "rb") as f:
        data = f.read()
    tensors = list(model.graph.initializer)
    for node in model.graph.node:
        tensors += [a.t for a in node.attribute if a.type == onnx.AttributeProto.TENSOR]
    ranges = []
    for tensor in tensors:
        raw = numpy_helper.to_array(tensor).tobytes()
        start = data.find(raw) if len(raw) >= 64 else -1
        if start >= 0:
            ranges.append([start, start + len(raw)])
    path = os.path.join(out_dir, TENSOR_DATA_FILE)
    table = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            table = json.load(f)
    table[ort_name] = sorted(ranges)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table, f, indent=1, sort_keys=True)
        f.write("\n")


def const(name, array):
    """A Constant node producing `array` under output name `name`."""
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name=name + "_value"))
