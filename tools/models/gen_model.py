#!/usr/bin/python3
"""Writes a tiny ONNX model with chosen input and output names and shapes.

The spec is JSON:
  {"inputs":  [{"name": "pixel_values", "shape": ["N", 3, 8, 8]}],
   "outputs": [{"name": "image_embeds", "shape": ["N", 4]}],
   "dtype": "float32" | "float16",      (default float32)
   "seed": 1,                           (weights are a function of the seed)
   "opset": 17,
   "kind": "linear" | "identity" | "warn"}

"linear": every output is Reshape(Flatten(concat of inputs) @ W + B) with W and B
drawn from the seed, so a test can compute the expected numbers itself
(see expected() below, also available as --expect).
"identity": the first input flattened and cut or padded to each output's size.
"warn": like linear, plus an unused initializer, which ONNX Runtime warns about
when it loads the model.
A name in a shape ("N") is a dynamic dimension; it is the batch.
"""
import argparse
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def _dims(shape):
    return [d if isinstance(d, int) else str(d) for d in shape]


def weights(spec):
    """The (W, B) pair of every output, in output order, as float64 arrays."""
    rng = np.random.default_rng(int(spec.get("seed", 1)))
    n_in = sum(_item(i["shape"]) for i in spec["inputs"])
    out = []
    for o in spec["outputs"]:
        n_out = _item(o["shape"])
        w = rng.uniform(-0.5, 0.5, size=(n_in, n_out))
        b = rng.uniform(-0.1, 0.1, size=(n_out,))
        out.append((w, b))
    return out


def _has_batch(shape):
    # A named first dimension, or a leading fixed 1, is the batch.
    return bool(shape) and (not isinstance(shape[0], int) or shape[0] == 1)


def _item(shape):
    """Number of values in one batch item."""
    dims = shape[1:] if _has_batch(shape) else shape
    return int(np.prod(dims)) if dims else 1


def build(spec):
    dtype = spec.get("dtype", "float32")
    np_t = np.float16 if dtype == "float16" else np.float32
    onnx_t = TensorProto.FLOAT16 if dtype == "float16" else TensorProto.FLOAT
    kind = spec.get("kind", "linear")
    inputs = [helper.make_tensor_value_info(i["name"], onnx_t, _dims(i["shape"])) for i in spec["inputs"]]
    outputs = [helper.make_tensor_value_info(o["name"], onnx_t, _dims(o["shape"])) for o in spec["outputs"]]
    nodes, inits = [], []
    flat = []
    for i in spec["inputs"]:
        f = i["name"] + "_flat"
        nodes.append(helper.make_node("Flatten", [i["name"]], [f], axis=1 if _has_batch(i["shape"]) else 0))
        flat.append(f)
    x = flat[0]
    if len(flat) > 1:
        nodes.append(helper.make_node("Concat", flat, ["x_all"], axis=1))
        x = "x_all"
    for k, (o, (w, b)) in enumerate(zip(spec["outputs"], weights(spec))):
        shape_name = f"shape_{k}"
        target = [(-1 if not isinstance(d, int) else d) for d in o["shape"]] or [1]
        inits.append(numpy_helper.from_array(np.array(target, dtype=np.int64), shape_name))
        if kind == "identity":
            n_out = w.shape[1]
            eye = np.zeros_like(w)
            m = min(w.shape[0], n_out)
            eye[np.arange(m), np.arange(m)] = 1.0
            w, b = eye, np.zeros_like(b)
        inits.append(numpy_helper.from_array(w.astype(np_t), f"W_{k}"))
        inits.append(numpy_helper.from_array(b.astype(np_t), f"B_{k}"))
        nodes.append(helper.make_node("MatMul", [x, f"W_{k}"], [f"mm_{k}"]))
        nodes.append(helper.make_node("Add", [f"mm_{k}", f"B_{k}"], [f"lin_{k}"]))
        nodes.append(helper.make_node("Reshape", [f"lin_{k}", shape_name], [o["name"]]))
    if kind == "warn":
        inits.append(numpy_helper.from_array(np.zeros((3,), dtype=np_t), "unused_initializer"))
    graph = helper.make_graph(nodes, "zl_test_model", inputs, outputs, inits)
    opset = int(spec.get("opset", 17))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def expected(spec, values):
    """Outputs for one batch item: values is the list of flattened inputs."""
    x = np.concatenate([np.asarray(v, dtype=np.float64).ravel() for v in values])
    return [(x @ w + b).tolist() for w, b in weights(spec)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--spec", required=True, help="JSON spec, or @file")
    ap.add_argument("--out", help="where to write the .onnx file")
    ap.add_argument("--expect", help="JSON list of flattened inputs: print the expected outputs")
    a = ap.parse_args()
    spec = json.loads(open(a.spec[1:]).read() if a.spec.startswith("@") else a.spec)
    if a.expect:
        json.dump(expected(spec, json.loads(a.expect)), sys.stdout)
        return
    model = build(spec)
    with open(a.out, "wb") as f:
        f.write(model.SerializeToString())


if __name__ == "__main__":
    main()
