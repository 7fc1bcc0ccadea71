#!/usr/bin/python3
"""Remakes the compiled-in aesthetic heads from their upstream checkpoints.

  aesthetic_head.py b32 sa_0_4_vit_b_32_linear.pth aesthetic_head_vit_b_32.json
  aesthetic_head.py l14 sac+logos+ava1-l14-linearMSE.pth aesthetic_head_vit_l_14.json

A head is one linear map over a CLIP image embedding, written as the JSON text
{"weight": [...], "bias": b}: Python's json.dumps with its default separators, each number
the float64 repr of the value, no final line feed.

b32: LAION-AI/aesthetic-predictor's ViT-B/32 checkpoint is a single linear layer 512 -> 1;
its weight row and bias are read as float32 and written as they are.

l14: christophschuhmann/improved-aesthetic-predictor's ViT-L/14 checkpoint is a stack of
linear layers 768 -> 1024 -> 128 -> 64 -> 16 -> 1 with dropouts between them and no
activation, so it is exactly one linear map: w = W4 W3 W2 W1 W0 and the biases pushed
through the later layers, computed in float64.

The checkpoints are PyTorch zip archives (a pickle that names its tensors' storages,
plus one raw file per storage); they are read here with numpy alone, without PyTorch.
Only the few classes a state dictionary uses are accepted from the pickle.
"""
import argparse
import collections
import json
import pickle
import sys
import zipfile

import numpy as np

_DTYPES = {
    "FloatStorage": np.float32,
    "DoubleStorage": np.float64,
    "HalfStorage": np.float16,
    "LongStorage": np.int64,
    "IntStorage": np.int32,
}


class _Storage:
    def __init__(self, name):
        self.name = name


def _rebuild_tensor_v2(storage, offset, size, stride, requires_grad=False, hooks=None, metadata=None):
    item = storage.dtype.itemsize
    return np.lib.stride_tricks.as_strided(storage[offset:], shape=tuple(size),
                                           strides=tuple(s * item for s in stride)).copy()


def read_state_dict(path):
    """The tensors of a PyTorch checkpoint, by name, as numpy arrays."""
    with zipfile.ZipFile(path) as z:
        pkl = next(n for n in z.namelist() if n.endswith("/data.pkl"))
        root = pkl[: -len("data.pkl")]

        class Reader(pickle.Unpickler):
            def find_class(self, module, name):
                if (module, name) == ("collections", "OrderedDict"):
                    return collections.OrderedDict
                if (module, name) == ("torch._utils", "_rebuild_tensor_v2"):
                    return _rebuild_tensor_v2
                if module == "torch" and name in _DTYPES:
                    return _Storage(name)
                raise pickle.UnpicklingError(f"{module}.{name} is not part of a state dictionary")

            def persistent_load(self, pid):
                kind, storage, key, _location, numel = pid
                if kind != "storage" or not isinstance(storage, _Storage):
                    raise pickle.UnpicklingError(f"unexpected storage {pid!r}")
                data = np.frombuffer(z.read(root + "data/" + key), dtype=_DTYPES[storage.name])
                if data.size != numel:
                    raise pickle.UnpicklingError(f"storage {key} holds {data.size} values, not {numel}")
                return data

        return Reader(z.open(pkl)).load()


def head_b32(state):
    w = state["weight"].astype(np.float32)
    b = state["bias"].astype(np.float32)
    if w.shape != (1, 512) or b.shape != (1,):
        raise SystemExit(f"not a 512 -> 1 linear head: {w.shape} {b.shape}")
    return [float(v) for v in w[0]], float(b[0])


def head_l14(state):
    layers = sorted({int(k.split(".")[1]) for k in state if k.startswith("layers.") and k.endswith(".weight")})
    ws = [state[f"layers.{i}.weight"].astype(np.float64) for i in layers]
    bs = [state[f"layers.{i}.bias"].astype(np.float64) for i in layers]
    shapes = [w.shape for w in ws]
    if shapes != [(1024, 768), (128, 1024), (64, 128), (16, 64), (1, 16)]:
        raise SystemExit(f"not the 768-1024-128-64-16-1 stack: {shapes}")
    # The weight row from the output end (((W4 W3) W2) W1) W0, the bias from the input end;
    # this order of the float64 products gives the shipped bytes.
    w = ws[-1]
    for wi in reversed(ws[:-1]):
        w = w @ wi
    b = bs[0]
    for wi, bi in zip(ws[1:], bs[1:]):
        b = wi @ b + bi
    return [float(v) for v in w[0]], float(b[0])


def head_text(weight, bias):
    return json.dumps({"weight": weight, "bias": bias})


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kind", choices=["b32", "l14"])
    ap.add_argument("checkpoint")
    ap.add_argument("output")
    a = ap.parse_args(argv)
    state = read_state_dict(a.checkpoint)
    weight, bias = (head_b32 if a.kind == "b32" else head_l14)(state)
    with open(a.output, "w", encoding="ascii", newline="") as f:
        f.write(head_text(weight, bias))


if __name__ == "__main__":
    main(sys.argv[1:])
