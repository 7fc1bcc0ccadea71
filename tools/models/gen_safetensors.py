#!/usr/bin/python3
"""Writes a safetensors file laid out as the hub's writer lays it out.

    gen_safetensors.py OUT [--tensor NAME DTYPE SHAPE]... [--seed N] [--metadata K=V]...

Each --tensor adds one tensor (SHAPE as 512,768; dtypes F32, F16, I32, U8) whose bytes
are drawn from the seed; without any, one tensor linear.weight F32 [512, 768], the
text search's dense projection. The header is the 8-byte little-endian length, then the
JSON object ("__metadata__" first when given, tensors in order with their data_offsets)
padded with blanks to a multiple of 8, then the data.

Prints one JSON line: {"file": sha256 of the file, "size": its length,
"data": {name: sha256 of that tensor's bytes}}.
"""
import argparse
import hashlib
import json
import random
import struct
import sys

SIZES = {"F32": 4, "F16": 2, "I32": 4, "U8": 1}


def build(tensors, seed, metadata):
    rng = random.Random(seed)
    header = {}
    if metadata:
        header["__metadata__"] = metadata
    blobs = []
    at = 0
    for name, dtype, shape in tensors:
        count = 1
        for d in shape:
            count *= d
        if dtype == "F32":
            blob = struct.pack("<%df" % count, *(rng.uniform(-0.2, 0.2) for _ in range(count)))
        else:
            blob = bytes(rng.getrandbits(8) for _ in range(count * SIZES[dtype]))
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [at, at + len(blob)]}
        at += len(blob)
        blobs.append((name, blob))
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    data = b"".join(b for _, b in blobs)
    return struct.pack("<Q", len(text)) + text + data, blobs


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--tensor", nargs=3, action="append", metavar=("NAME", "DTYPE", "SHAPE"))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--metadata", action="append", default=[])
    a = p.parse_args()
    tensors = []
    for name, dtype, shape in a.tensor or [("linear.weight", "F32", "512,768")]:
        if dtype not in SIZES:
            sys.exit("unknown dtype " + dtype)
        tensors.append((name, dtype, [int(x) for x in shape.split(",") if x]))
    metadata = dict(kv.split("=", 1) for kv in a.metadata)
    body, blobs = build(tensors, a.seed, metadata)
    with open(a.out, "wb") as f:
        f.write(body)
    print(json.dumps({
        "file": hashlib.sha256(body).hexdigest(),
        "size": len(body),
        "data": {name: hashlib.sha256(blob).hexdigest() for name, blob in blobs},
    }))


if __name__ == "__main__":
    main()
