"""Shared helpers for the synthetic test-model generators.

Each generator script scripts/testmodels/gen_<name>.py is run by the build as
    /usr/bin/python3 gen_<name>.py <output folder> <path of onnx-to-ort>
and writes its models into the output folder. Use save() to write a graph
both as ONNX and, converted by our own onnx-to-ort, in ONNX Runtime format.
"""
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

    Returns the path of the .ort file.
    """
    onnx_path = os.path.join(out_dir, name + ".onnx")
    ort_path = os.path.join(out_dir, name + ".ort")
    onnx.save(model, onnx_path)
    subprocess.run([converter, onnx_path, ort_path], check=True)
    if not onnx_copy:
        os.remove(onnx_path)
    return ort_path


def const(name, array):
    """A Constant node producing `array` under output name `name`."""
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name=name + "_value"))
