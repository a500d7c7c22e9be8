"""Writes a one-node-pair ONNX graph y = x * 2 + 1 (float32, shape [1, 4]) to OUT.onnx."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from arguments import ArgumentParser  # noqa: E402 (the tools' shared command line)

parser = ArgumentParser(description=__doc__)
parser.add_argument("out", metavar="OUT.onnx", help="the graph to write")
out = parser.parse_args().out
two = numpy_helper.from_array(np.array([2.0], dtype=np.float32), name="two")
one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), name="one")
graph = helper.make_graph(
    [helper.make_node("Mul", ["x", "two"], ["scaled"]), helper.make_node("Add", ["scaled", "one"], ["y"])],
    "affine",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
    initializer=[two, one],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out)
