#!/usr/bin/python3
"""Writes a tiny ONNX model with chosen input and output names and shapes.

The model description is JSON:
  {"inputs":  [{"name": "pixel_values", "shape": ["N", 3, 8, 8]}],
   "outputs": [{"name": "image_embeds", "shape": ["N", 4]}],
   "dtype": "float32" | "float16",      (default float32)
   "seed": 1,                           (weights are a function of the seed)
   "opset": 17,
   "kind": "linear" | "identity" | "take" | "warn" | "shapewarn" | "vit" | "constant" | "pass" | "steps"
           | "tint" | "embed" | "bert"}

"linear": every output is Reshape(Flatten(concat of inputs) @ W + B) with W and B
drawn from the seed, so a test can compute the expected numbers itself
(see expected() below, also available as --expect).
"identity": the first input flattened and cut or padded to each output's size.
"take": each output is the first input flattened and cut to the output's size,
times "scale" (default 1), with no weights at all, so it stays tiny for large
inputs (a 3x224x224 picture); a huge scale overflows to infinity.
"warn": like linear, plus an unused initializer, which ONNX Runtime warns about
when it loads the model ("Removing initializer ...", a message the sessions' log
filter drops as noise).
"shapewarn": like linear, but each output is declared one value wider than it is,
which ONNX Runtime reports as a warning ("Error merging shape info ...") when it loads
the model.
"vit": a CLIP vision encoder with random weights, by default the size and shape of
ViT-B/32 (about 88M parameters, some 350 MB): input "pixel_values" [N,3,224,224], a
32x32 stride-32 patch convolution to width 768, class token and positions, 12 pre-norm
transformer layers (12 heads, MLP 3072), projection to 512; output "image_embeds"
[N,512]. Initializers and matrix-product nodes carry the names of the usual export
("vision_model.embeddings.patch_embedding.weight", "/visual_projection/MatMul", ...).
Its "inputs"/"outputs" are ignored; "width" (a multiple of 64, heads = width / 64),
"patch", "layers", "mlp" and "proj" change the sizes; "dtype" "float16" stores every
weight as float16 (cast to float32 in the graph); "dtype" "float16-converted" is the form
the downloadable half export has: the float32 model put through a float16 conversion that
keeps the input and output in float32 (every weight and every tensor in between in float16,
a Cast after the input and one before the output), as to_float16() below does it.
"constant": every output holds its "values" (a list in the output's description,
repeated to the output's size) whatever the input, for tests that need a model's
answer chosen exactly (linear with zero weights).
"pass": the first input (any element type, "dtype" in its description: "float32",
"int64" or "bool") cast to float32 and, with "width", given a last axis of that many
copies: [1, n] ids become [1, n, width] rows that repeat each id. Dynamic sizes pass.
"steps": a decoder whose answer depends only on how long its inputs are: the output
(logits [1, T, "vocab"]) repeats one row at every position; the row is "rows"[T - 1]
(the last row once T passes the table), T read from axis "axis" of input "length";
each row is a {"id": value} map over zeros. With "alt" {"input", "axis", "equals",
"rows"}, the alt rows are used while that input's axis has that size, so one decoder
can answer two prompts of different lengths. "alts" is a list of such alternatives, a later
one winning over an earlier one while its condition holds; an alternative with "first" and
"above" holds while the mean of position "at" (default 0, axis 1) of that float input is above the value
(with "equals" too, while both hold), so a decoder can answer pictures or texts apart.
Inputs may be int64, bool or float32.
"tint": the first input's first channel minus its last ([N, C, H, W] float32), averaged
over "pool" x "pool" squares (default 8) and flattened: pictures of one colour cast point
one way and their opposite cast the other, so as a face recogniser it tells a warm face
from a cool one, and the same face again wherever it was found.
"embed": a token embedding table, as a text encoder's first layer: the first input's ids
([1, n] int64, each below "vocab") pick rows of a "vocab" x "width" table drawn from the seed
(standard normal values), giving [1, n, width]; other inputs (an attention mask) are taken
and unused. Texts of different words so get clearly different mean rows.
"bert": a text encoder of the size and form of the search pack's 8-bit multilingual one
(DistilBERT: "vocab" 119547 token rows, "positions" 512, "width" 768, "layers" 6, "mlp" 3072,
12 heads), random weights: inputs "input_ids" and "attention_mask" [1, n] int64, output
"last_hidden_state" [1, n, width]. Every weight matrix and the token table are stored as
8-bit integers with a scale, multiplied as dynamic quantization exports them
(DynamicQuantizeLinear, MatMulInteger) and the token rows dequantized after the Gather, so
the file and the work are those of the real model. Its "inputs"/"outputs" are ignored.
A name in a shape ("N") is a dynamic dimension; it is the batch.
"external" {"location", "where"} (linear only) keeps the weights outside the model, as
external data at that location (W_0 then B_0, ... laid end to end from offset 0, as
float32): "where" "initializer" (default) moves the initializers out, "constant" makes each
bias a Constant node whose value tensor is the external one. The generator writes no file
at the location; "--weights" writes the bytes that belong there.
"""
import argparse
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def _dims(shape):
    return [d if isinstance(d, int) else str(d) for d in shape]


def weights(desc):
    """The (W, B) pair of every output, in output order, as float64 arrays."""
    rng = np.random.default_rng(int(desc.get("seed", 1)))
    n_in = sum(_item(i["shape"]) for i in desc["inputs"])
    out = []
    for o in desc["outputs"]:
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


def build_vit(desc):
    """A CLIP vision encoder with random weights, with the initializer and node names of the usual export."""
    rng = np.random.default_rng(int(desc.get("seed", 1)))
    width, mlp, proj = int(desc.get("width", 768)), int(desc.get("mlp", 3072)), int(desc.get("proj", 512))
    patch, layers = int(desc.get("patch", 32)), int(desc.get("layers", 12))
    heads = width // 64
    fp16 = desc.get("dtype") == "float16"
    grid = 224 // patch
    tokens = grid * grid + 1
    hd = width // heads
    nodes, inits = [], []
    counter = [0]

    def node(op, ins, out, name=None, **kw):
        nodes.append(helper.make_node(op, ins, [out], name=name or out, **kw))
        return out

    def init(name, arr):
        """A weight; stored as float16 in a half model, with a Cast so that the graph computes in float32."""
        arr = np.asarray(arr)
        if arr.dtype == np.int64:
            inits.append(numpy_helper.from_array(arr, name))
            return name
        if not fp16:
            inits.append(numpy_helper.from_array(arr.astype(np.float32), name))
            return name
        inits.append(numpy_helper.from_array(arr.astype(np.float16), name))
        return node("Cast", [name], name + "_f32", to=TensorProto.FLOAT)

    def rand(name, shape, scale):
        return init(name, rng.standard_normal(shape, dtype=np.float32) * np.float32(scale))

    def const(name, values):
        return init(name, np.array(values, dtype=np.int64))

    def layer_norm(x, prefix, out):
        g = init(prefix + ".weight", 1 + 0.1 * rng.standard_normal(width, dtype=np.float32))
        b = init(prefix + ".bias", 0.1 * rng.standard_normal(width, dtype=np.float32))
        return node("LayerNormalization", [x, g, b], out, axis=-1, epsilon=1e-5)

    def matmul(x, node_name, n_in, n_out, out):
        counter[0] += 1
        name = f"onnx::MatMul_{counter[0]}"
        w = rng.standard_normal((n_in, n_out), dtype=np.float32) * np.float32(n_in ** -0.5)
        if not fp16:
            return node("MatMul", [x, init(name, w)], out, name=node_name)
        # The product itself in float16, on the stored weight, as a half export has it.
        inits.append(numpy_helper.from_array(w.astype(np.float16), name))
        x16 = node("Cast", [x], out + "_in16", to=TensorProto.FLOAT16)
        return node("Cast", [node("MatMul", [x16, name], out + "_16", name=node_name)], out, to=TensorProto.FLOAT)

    def linear(x, node_prefix, bias_name, n_in, n_out, out):
        b = init(bias_name, 0.05 * rng.standard_normal(n_out, dtype=np.float32))
        return node("Add", [matmul(x, node_prefix + "/MatMul", n_in, n_out, out + "_mm"), b], out)

    x = node("Conv", ["pixel_values", rand("vision_model.embeddings.patch_embedding.weight",
                                           (width, 3, patch, patch), (3 * patch * patch) ** -0.5)],
             "patches", kernel_shape=[patch, patch], strides=[patch, patch])
    x = node("Reshape", [x, const("flat_shape", [0, width, grid * grid])], "patches_flat")
    x = node("Transpose", [x], "patch_tokens", perm=[0, 2, 1])
    batch = node("Slice", [node("Shape", ["pixel_values"], "in_shape"), const("s0", [0]), const("s1", [1])], "batch")
    cls_shape = node("Concat", [batch, const("one_width", [1, width])], "cls_shape", axis=0)
    cls = rand("vision_model.embeddings.class_embedding", (width,), 0.5)
    cls = node("Expand", [node("Reshape", [cls, const("cls_3d", [1, 1, width])], "cls_row"), cls_shape], "cls_tokens")
    x = node("Concat", [cls, x], "tokens", axis=1)
    x = node("Add", [x, rand("vision_model.embeddings.position_embedding.weight", (tokens, width), 0.5)], "embedded")
    x = layer_norm(x, "vision_model.pre_layrnorm", "pre_ln")
    split = const("head_shape", [0, 0, heads, hd])
    merge = const("merge_shape", [0, 0, width])
    scale = init("attn_scale", np.array(hd ** -0.5, dtype=np.float32))
    gelu_k = init("gelu_k", np.array(1.702, dtype=np.float32))
    for i in range(layers):
        P, N, t = f"vision_model.encoder.layers.{i}", f"/vision_model/encoder/layers.{i}", f"l{i}_"
        h = layer_norm(x, P + ".layer_norm1", t + "ln1")

        def proj_heads(name):
            y = linear(h, f"{N}/self_attn/{name}", f"{P}.self_attn.{name}.bias", width, width, t + name)
            if name == "q_proj":
                y = node("Mul", [y, scale], t + "q_scaled")
            return node("Transpose", [node("Reshape", [y, split], t + name + "_h")], t + name + "_t", perm=[0, 2, 1, 3])

        q, k, v = (proj_heads(n) for n in ("q_proj", "k_proj", "v_proj"))
        kt = node("Transpose", [k], t + "kt", perm=[0, 1, 3, 2])
        att = node("Softmax", [node("MatMul", [q, kt], t + "qk")], t + "att", axis=-1)
        o = node("Transpose", [node("MatMul", [att, v], t + "av")], t + "av_t", perm=[0, 2, 1, 3])
        o = linear(node("Reshape", [o, merge], t + "merged"), f"{N}/self_attn/out_proj",
                   f"{P}.self_attn.out_proj.bias", width, width, t + "o")
        x = node("Add", [x, o], t + "res1")
        h = linear(layer_norm(x, P + ".layer_norm2", t + "ln2"), f"{N}/mlp/fc1", f"{P}.mlp.fc1.bias", width, mlp,
                   t + "fc1")
        h = node("Mul", [h, node("Sigmoid", [node("Mul", [h, gelu_k], t + "gk")], t + "gs")], t + "gelu")
        x = node("Add", [x, linear(h, f"{N}/mlp/fc2", f"{P}.mlp.fc2.bias", mlp, width, t + "fc2")], t + "res2")
    first = node("Gather", [x, init("zero", np.array(0, dtype=np.int64))], "class_out", axis=1)
    first = layer_norm(first, "vision_model.post_layernorm", "post_ln")
    matmul(first, "/visual_projection/MatMul", width, proj, "image_embeds")
    graph = helper.make_graph(
        nodes, "zl_clip_vision", [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["N", 3, 224, 224])],
        [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["N", proj])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def to_float16(model, min_positive=1e-7, max_finite=1e4):
    """The model in float16 with float32 input and output, as a float16 conversion that keeps
    the I/O types leaves an export: every float initializer halved (magnitudes clipped into
    [min_positive, max_finite] first, zeros kept), every float tensor and Cast target in
    between made float16, a Cast to float16 after each float input and a Cast to float32
    before each float output."""
    graph = model.graph
    for t in graph.initializer:
        if t.data_type != TensorProto.FLOAT:
            continue
        a = numpy_helper.to_array(t)
        mag = np.clip(np.abs(a), min_positive, max_finite)
        a = np.where(a == 0, 0, np.sign(a) * mag).astype(np.float16)
        t.CopyFrom(numpy_helper.from_array(a, t.name))
    for n in graph.node:
        for attr in n.attribute:
            if n.op_type == "Cast" and attr.name == "to" and attr.i == TensorProto.FLOAT:
                attr.i = TensorProto.FLOAT16
    for v in graph.value_info:
        if v.type.tensor_type.elem_type == TensorProto.FLOAT:
            v.type.tensor_type.elem_type = TensorProto.FLOAT16
    casts = []
    for i, inp in enumerate(graph.input):
        if inp.type.tensor_type.elem_type != TensorProto.FLOAT:
            continue
        name = f"graph_input_cast_{i}"
        for n in graph.node:
            n.input[:] = [name if x == inp.name else x for x in n.input]
        casts.append((0, helper.make_node("Cast", [inp.name], [name], name=name, to=TensorProto.FLOAT16)))
    for i, out in enumerate(graph.output):
        if out.type.tensor_type.elem_type != TensorProto.FLOAT:
            continue
        name = f"graph_output_cast_{i}"
        for n in graph.node:
            n.output[:] = [name if x == out.name else x for x in n.output]
            n.input[:] = [name if x == out.name else x for x in n.input]
        casts.append((len(graph.node), helper.make_node("Cast", [name], [out.name], name=name, to=TensorProto.FLOAT)))
    nodes = list(graph.node)
    for at, cast in sorted(casts, key=lambda c: c[0], reverse=True):
        nodes.insert(at, cast)
    del graph.node[:]
    graph.node.extend(nodes)
    return model


def build_take(desc):
    """Outputs that are the first values of the first input, scaled (float32)."""
    first = desc["inputs"][0]
    inputs = [helper.make_tensor_value_info(i["name"], TensorProto.FLOAT, _dims(i["shape"])) for i in desc["inputs"]]
    outputs = [helper.make_tensor_value_info(o["name"], TensorProto.FLOAT, _dims(o["shape"])) for o in desc["outputs"]]
    nodes = [helper.make_node("Flatten", [first["name"]], ["x_flat"], axis=1 if _has_batch(first["shape"]) else 0)]
    inits = [numpy_helper.from_array(np.array([float(desc.get("scale", 1.0))], dtype=np.float32), "scale")]
    for k, o in enumerate(desc["outputs"]):
        n_out = _item(o["shape"])
        target = [(-1 if not isinstance(d, int) else d) for d in o["shape"]] or [1]
        inits.append(numpy_helper.from_array(np.array([0], dtype=np.int64), f"start_{k}"))
        inits.append(numpy_helper.from_array(np.array([n_out], dtype=np.int64), f"end_{k}"))
        inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), f"axis_{k}"))
        inits.append(numpy_helper.from_array(np.array(target, dtype=np.int64), f"shape_{k}"))
        nodes.append(helper.make_node("Slice", ["x_flat", f"start_{k}", f"end_{k}", f"axis_{k}"], [f"cut_{k}"]))
        nodes.append(helper.make_node("Mul", [f"cut_{k}", "scale"], [f"mul_{k}"]))
        nodes.append(helper.make_node("Reshape", [f"mul_{k}", f"shape_{k}"], [o["name"]]))
    graph = helper.make_graph(nodes, "zl_test_model", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", int(desc.get("opset", 17)))])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


_TYPES = {"float32": TensorProto.FLOAT, "int64": TensorProto.INT64, "bool": TensorProto.BOOL}


def _typed_inputs(desc):
    return [helper.make_tensor_value_info(i["name"], _TYPES[i.get("dtype", "float32")], _dims(i["shape"]))
            for i in desc["inputs"]]


def _finish(nodes, inits, inputs, outputs, desc):
    graph = helper.make_graph(nodes, "zl_test_model", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", int(desc.get("opset", 17)))])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def build_pass(desc):
    """The first input as float32, optionally repeated along a new last axis."""
    first = desc["inputs"][0]
    o = desc["outputs"][0]
    outputs = [helper.make_tensor_value_info(o["name"], TensorProto.FLOAT, _dims(o["shape"]))]
    nodes = [helper.make_node("Cast", [first["name"]], ["as_f32"], to=TensorProto.FLOAT)]
    inits = []
    if "width" in desc:
        inits.append(numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis"))
        inits.append(numpy_helper.from_array(np.ones((int(desc["width"]),), dtype=np.float32), "ones"))
        nodes.append(helper.make_node("Unsqueeze", ["as_f32", "last_axis"], ["col"]))
        nodes.append(helper.make_node("Mul", ["col", "ones"], [o["name"]]))
    else:
        nodes.append(helper.make_node("Identity", ["as_f32"], [o["name"]]))
    return _finish(nodes, inits, _typed_inputs(desc), outputs, desc)


def build_embed(desc):
    """Rows of a seeded table picked by the first input's ids."""
    o = desc["outputs"][0]
    rng = np.random.default_rng(int(desc.get("seed", 1)))
    table = rng.standard_normal((int(desc["vocab"]), int(desc["width"]))).astype(np.float32)
    inits = [numpy_helper.from_array(table, "token_rows")]
    outputs = [helper.make_tensor_value_info(o["name"], TensorProto.FLOAT, _dims(o["shape"]))]
    nodes = [helper.make_node("Gather", ["token_rows", desc["inputs"][0]["name"]], [o["name"]], axis=0)]
    return _finish(nodes, inits, _typed_inputs(desc), outputs, desc)


def build_bert(desc):
    """A DistilBERT-sized encoder with 8-bit weights, as a dynamically quantized export has it."""
    rng = np.random.default_rng(int(desc.get("seed", 1)))
    vocab, positions = int(desc.get("vocab", 119547)), int(desc.get("positions", 512))
    width, mlp, layers = int(desc.get("width", 768)), int(desc.get("mlp", 3072)), int(desc.get("layers", 6))
    heads = width // 64
    hd = width // heads
    nodes, inits = [], []

    def node(op, ins, out, **kw):
        nodes.append(helper.make_node(op, ins, [out], name=out, **kw))
        return out

    def init(name, arr):
        inits.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    def f32(name, shape, scale):
        return init(name, (rng.standard_normal(shape, dtype=np.float32) * np.float32(scale)).astype(np.float32))

    def int8(name, shape):
        return init(name, rng.integers(-127, 128, size=shape, dtype=np.int8))

    def linear(x, name, n_in, n_out):
        w = int8(name + ".weight_q", (n_in, n_out))
        wz = init(name + ".weight_zp", np.array(0, dtype=np.int8))
        scale = init(name + ".weight_scale", np.array((n_in ** -0.5) / 127 * 1.7, dtype=np.float32))
        nodes.append(helper.make_node("DynamicQuantizeLinear", [x], [name + "_xq", name + "_xs", name + "_xz"],
                                           name=name + "_dq"))
        mm = node("MatMulInteger", [name + "_xq", w, name + "_xz", wz], name + "_mm")
        y = node("Mul", [node("Cast", [mm], name + "_mmf", to=TensorProto.FLOAT),
                         node("Mul", [name + "_xs", scale], name + "_s")], name + "_y")
        return node("Add", [y, f32(name + ".bias", (n_out,), 0.02)], name + "_out")

    def layer_norm(x, name):
        g = init(name + ".weight", np.ones(width, dtype=np.float32))
        b = init(name + ".bias", np.zeros(width, dtype=np.float32))
        return node("LayerNormalization", [x, g, b], name + "_out", axis=-1, epsilon=1e-12)

    def const(name, values):
        return init(name, np.array(values, dtype=np.int64))

    rows = node("Gather", [int8("embeddings.word_embeddings.weight_q", (vocab, width)), "input_ids"], "rows_q", axis=0)
    rows = node("DequantizeLinear", [rows, init("embeddings.scale", np.array(0.02 / 127 * 3, dtype=np.float32)),
                                     init("embeddings.zp", np.array(0, dtype=np.int8))], "rows")
    n = node("Slice", [node("Shape", ["input_ids"], "ids_shape"), const("one", [1]), const("two", [2])], "n")
    pos = node("Range", [init("zero_s", np.array(0, dtype=np.int64)),
                         node("Squeeze", [n, const("axis0", [0])], "n_s"),
                         init("one_s", np.array(1, dtype=np.int64))], "pos_ids")
    pos = node("Gather", [f32("embeddings.position_embeddings.weight", (positions, width), 0.02), pos], "pos", axis=0)
    x = layer_norm(node("Add", [rows, pos], "embedded"), "embeddings.LayerNorm")
    # The mask as an additive bias over the keys: 0 where attended, -10000 elsewhere.
    maskf = node("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    bias = node("Mul", [node("Sub", [init("one_f", np.array(1, dtype=np.float32)), maskf], "unmask"),
                        init("neg", np.array(-10000, dtype=np.float32))], "mask_bias")
    bias = node("Unsqueeze", [bias, const("axes12", [1, 2])], "mask_bias4")
    split = const("head_shape", [0, 0, heads, hd])
    merge = const("merge_shape", [0, 0, width])
    scale = init("attn_scale", np.array(hd ** -0.5, dtype=np.float32))
    for i in range(layers):
        P = f"transformer.layer.{i}"

        def heads_of(name):
            y = linear(x, f"{P}.attention.{name}", width, width)
            return node("Transpose", [node("Reshape", [y, split], f"{P}.{name}_h")], f"{P}.{name}_t", perm=[0, 2, 1, 3])

        q, k, v = heads_of("q_lin"), heads_of("k_lin"), heads_of("v_lin")
        kt = node("Transpose", [k], f"{P}.kt", perm=[0, 1, 3, 2])
        scores = node("Add", [node("Mul", [node("MatMul", [q, kt], f"{P}.qk"), scale], f"{P}.qk_s"), bias], f"{P}.qk_b")
        att = node("Softmax", [scores], f"{P}.att", axis=-1)
        o = node("Transpose", [node("MatMul", [att, v], f"{P}.av")], f"{P}.av_t", perm=[0, 2, 1, 3])
        o = linear(node("Reshape", [o, merge], f"{P}.merged"), f"{P}.attention.out_lin", width, width)
        x = layer_norm(node("Add", [x, o], f"{P}.res1"), f"{P}.sa_layer_norm")
        h = linear(x, f"{P}.ffn.lin1", width, mlp)
        h = node("Mul", [h, node("Sigmoid", [node("Mul", [h, init(f"{P}.gk", np.array(1.702, dtype=np.float32))],
                                                  f"{P}.gk_x")], f"{P}.gs")], f"{P}.gelu")
        x = layer_norm(node("Add", [x, linear(h, f"{P}.ffn.lin2", mlp, width)], f"{P}.res2"), f"{P}.output_layer_norm")
    node("Identity", [x], "last_hidden_state")
    ins = [helper.make_tensor_value_info(name, TensorProto.INT64, [1, "n"]) for name in ("input_ids", "attention_mask")]
    outs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "n", width])]
    model = helper.make_model(helper.make_graph(nodes, "zl_text_encoder", ins, outs, inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def _step_rows(rows, vocab, tag, nodes, inits, t_name):
    """Nodes giving the [1, vocab] row for length t_name from a table of sparse rows."""
    width = max(1, max((len(r) for r in rows), default=1))
    idx = np.zeros((len(rows), width), dtype=np.int64)
    val = np.zeros((len(rows), width), dtype=np.float32)
    for k, r in enumerate(rows):
        items = [(int(i), float(v)) for i, v in r.items()] or [(0, 0.0)]
        while len(items) < width:
            items.append(items[0])  # a repeated entry writes the same value again
        for j, (i, v) in enumerate(items):
            idx[k, j], val[k, j] = i, v
    inits += [numpy_helper.from_array(idx, f"{tag}_idx"), numpy_helper.from_array(val, f"{tag}_val"),
              numpy_helper.from_array(np.array([len(rows) - 1], dtype=np.int64), f"{tag}_last")]
    nodes += [
        helper.make_node("Min", [t_name, f"{tag}_last"], [f"{tag}_at"]),
        helper.make_node("Gather", [f"{tag}_idx", f"{tag}_at"], [f"{tag}_i"], axis=0),
        helper.make_node("Gather", [f"{tag}_val", f"{tag}_at"], [f"{tag}_v"], axis=0),
        helper.make_node("ScatterElements", ["zero_row", f"{tag}_i", f"{tag}_v"], [f"{tag}_row"], axis=1),
    ]
    return f"{tag}_row"


def build_steps(desc):
    """Logits [1, T, vocab] from a table of rows chosen by the input length T."""
    vocab = int(desc["vocab"])
    o = desc["outputs"][0]
    outputs = [helper.make_tensor_value_info(o["name"], TensorProto.FLOAT, _dims(o["shape"]))]
    nodes, inits = [], []
    inits += [numpy_helper.from_array(np.array([int(desc.get("axis", 1))], dtype=np.int64), "len_axis"),
              numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
              numpy_helper.from_array(np.array([1, vocab], dtype=np.int64), "row_shape"),
              numpy_helper.from_array(np.array([1, 1, vocab], dtype=np.int64), "row3_shape"),
              numpy_helper.from_array(np.array([vocab], dtype=np.int64), "vocab")]
    nodes += [
        helper.make_node("Shape", [desc["length"]], ["len_shape"]),
        helper.make_node("Gather", ["len_shape", "len_axis"], ["t"], axis=0),
        helper.make_node("Sub", ["t", "one"], ["t_at"]),
        helper.make_node("ConstantOfShape", ["row_shape"], ["zero_row"],
                         value=helper.make_tensor("z", TensorProto.FLOAT, [1], [0.0])),
    ]
    row = _step_rows(desc["rows"], vocab, "main", nodes, inits, "t_at")
    alts = desc.get("alts") or ([desc["alt"]] if desc.get("alt") else [])
    for k, alt in enumerate(alts):
        tag = "alt" if k == 0 else f"alt{k}"
        alt_row = _step_rows(alt["rows"], vocab, tag, nodes, inits, "t_at")
        conds = []
        if "equals" in alt:
            inits += [numpy_helper.from_array(np.array([int(alt.get("axis", 1))], dtype=np.int64), f"{tag}_axis"),
                      numpy_helper.from_array(np.array([int(alt["equals"])], dtype=np.int64), f"{tag}_equals")]
            nodes += [
                helper.make_node("Shape", [alt["input"]], [f"{tag}_shape"]),
                helper.make_node("Gather", [f"{tag}_shape", f"{tag}_axis"], [f"{tag}_len"], axis=0),
                helper.make_node("Equal", [f"{tag}_len", f"{tag}_equals"], [f"{tag}_eq"]),
            ]
            conds.append(f"{tag}_eq")
        if "above" in alt:
            # The mean of one position (axis 1) of a float input, over everything else.
            inits += [numpy_helper.from_array(np.array(int(alt.get("at", 0)), dtype=np.int64), f"{tag}_first"),
                      numpy_helper.from_array(np.array([float(alt["above"])], dtype=np.float32), f"{tag}_limit")]
            nodes += [
                helper.make_node("Gather", [alt["first"], f"{tag}_first"], [f"{tag}_pos"], axis=1),
                helper.make_node("ReduceMean", [f"{tag}_pos"], [f"{tag}_mean"], keepdims=0),
                helper.make_node("Reshape", [f"{tag}_mean", "one"], [f"{tag}_mean1"]),
                helper.make_node("Greater", [f"{tag}_mean1", f"{tag}_limit"], [f"{tag}_gt"]),
            ]
            conds.append(f"{tag}_gt")
        on = conds[0]
        if len(conds) == 2:
            nodes.append(helper.make_node("And", conds, [f"{tag}_on"]))
            on = f"{tag}_on"
        nodes.append(helper.make_node("Where", [on, alt_row, row], [f"{tag}_chosen"]))
        row = f"{tag}_chosen"
    nodes += [
        helper.make_node("Reshape", [row, "row3_shape"], ["row3"]),
        helper.make_node("Concat", ["one", "t", "vocab"], ["out_shape"], axis=0),
        helper.make_node("Expand", ["row3", "out_shape"], [o["name"]]),
    ]
    return _finish(nodes, inits, _typed_inputs(desc), outputs, desc)


def build_tint(desc):
    """The first channel minus the last, pooled and flattened (float32)."""
    first = desc["inputs"][0]
    o = desc["outputs"][0]
    pool = int(desc.get("pool", 8))
    outputs = [helper.make_tensor_value_info(o["name"], TensorProto.FLOAT, _dims(o["shape"]))]
    target = [(-1 if not isinstance(d, int) else d) for d in o["shape"]]
    inits = [numpy_helper.from_array(np.array(v, dtype=np.int64), n) for n, v in
             (("c_axis", [1]), ("c0", [0]), ("c1", [1]), ("cl", [-1]), ("cend", [2**62]), ("shape", target))]
    nodes = [
        helper.make_node("Slice", [first["name"], "c0", "c1", "c_axis"], ["first"]),
        helper.make_node("Slice", [first["name"], "cl", "cend", "c_axis"], ["last"]),
        helper.make_node("Sub", ["first", "last"], ["cast"]),
        helper.make_node("AveragePool", ["cast"], ["pooled"], kernel_shape=[pool, pool], strides=[pool, pool]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
        helper.make_node("Reshape", ["flat", "shape"], [o["name"]]),
    ]
    return _finish(nodes, inits, _typed_inputs(desc), outputs, desc)


def build(desc):
    if desc.get("kind") == "tint":
        return build_tint(desc)
    if desc.get("kind") == "pass":
        return build_pass(desc)
    if desc.get("kind") == "embed":
        return build_embed(desc)
    if desc.get("kind") == "bert":
        return build_bert(desc)
    if desc.get("kind") == "steps":
        return build_steps(desc)
    if desc.get("kind") == "vit":
        if desc.get("dtype") == "float16-converted":
            return to_float16(build_vit({**desc, "dtype": "float32"}))
        return build_vit(desc)
    if desc.get("kind") == "take":
        return build_take(desc)
    dtype = desc.get("dtype", "float32")
    np_t = np.float16 if dtype == "float16" else np.float32
    onnx_t = TensorProto.FLOAT16 if dtype == "float16" else TensorProto.FLOAT
    kind = desc.get("kind", "linear")
    inputs = [helper.make_tensor_value_info(i["name"], onnx_t, _dims(i["shape"])) for i in desc["inputs"]]
    def declared(shape):
        # "shapewarn" declares every output one value wider than it is.
        return shape[:-1] + [shape[-1] + 1] if kind == "shapewarn" and isinstance(shape[-1], int) else shape

    outputs = [helper.make_tensor_value_info(o["name"], onnx_t, _dims(declared(o["shape"]))) for o in desc["outputs"]]
    nodes, inits = [], []
    flat = []
    for i in desc["inputs"]:
        f = i["name"] + "_flat"
        nodes.append(helper.make_node("Flatten", [i["name"]], [f], axis=1 if _has_batch(i["shape"]) else 0))
        flat.append(f)
    x = flat[0]
    if len(flat) > 1:
        nodes.append(helper.make_node("Concat", flat, ["x_all"], axis=1))
        x = "x_all"
    # A constant model needs no weights (drawing them would take the input size times the output size).
    pairs = (weights(desc) if kind != "constant"
             else [(None, np.zeros((_item(o["shape"]),))) for o in desc["outputs"]])
    for k, (o, (w, b)) in enumerate(zip(desc["outputs"], pairs)):
        shape_name = f"shape_{k}"
        target = [(-1 if not isinstance(d, int) else d) for d in o["shape"]] or [1]
        inits.append(numpy_helper.from_array(np.array(target, dtype=np.int64), shape_name))
        if kind == "constant":
            # Sum(x) * 0 + values: the answer ignores the input, with no weight matrix.
            vals = np.resize(np.asarray(o.get("values", [0.0]), dtype=np.float64).ravel(), b.shape)
            inits.append(numpy_helper.from_array(np.zeros((1,), dtype=np_t), f"Z_{k}"))
            inits.append(numpy_helper.from_array(vals.astype(np_t), f"B_{k}"))
            nodes.append(helper.make_node("ReduceSum", [x], [f"sum_{k}"], keepdims=1))
            nodes.append(helper.make_node("Mul", [f"sum_{k}", f"Z_{k}"], [f"zero_{k}"]))
            nodes.append(helper.make_node("Add", [f"zero_{k}", f"B_{k}"], [f"lin_{k}"]))
            nodes.append(helper.make_node("Reshape", [f"lin_{k}", shape_name], [o["name"]]))
            continue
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
    opset = int(desc.get("opset", 17))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def externalize(model, desc):
    """Moves the weights' data to the external location of desc["external"]."""
    ext = desc["external"]
    graph = model.graph
    offset = 0
    for k in range(len(desc["outputs"])):
        for name in (f"W_{k}", f"B_{k}"):
            t = next(i for i in graph.initializer if i.name == name)
            length = len(t.raw_data) if t.raw_data else len(numpy_helper.to_array(t).tobytes())
            moved = TensorProto()
            moved.CopyFrom(t)
            moved.ClearField("raw_data")
            moved.ClearField("float_data")
            moved.data_location = TensorProto.EXTERNAL
            for key, value in (("location", ext["location"]), ("offset", str(offset)), ("length", str(length))):
                entry = moved.external_data.add()
                entry.key, entry.value = key, value
            offset += length
            if ext.get("where", "initializer") == "constant" and name.startswith("B_"):
                graph.initializer.remove(t)
                graph.node.insert(0, helper.make_node("Constant", [], [name], value=moved))
            else:
                t.CopyFrom(moved)
    return model


def weight_bytes(desc):
    """The bytes an external-data model expects at its location."""
    return b"".join(w.astype(np.float32).tobytes() + b.astype(np.float32).tobytes() for w, b in weights(desc))


def expected(desc, values):
    """Outputs for one batch item: values is the list of flattened inputs."""
    x = np.concatenate([np.asarray(v, dtype=np.float64).ravel() for v in values])
    return [(x @ w + b).tolist() for w, b in weights(desc)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--spec", dest="desc", required=True, help="the model description as JSON, or @file")
    ap.add_argument("--out", help="where to write the .onnx file")
    ap.add_argument("--expect", help="JSON list of flattened inputs: print the expected outputs")
    ap.add_argument("--weights", help="with \"external\": where to write the bytes that belong at its location")
    a = ap.parse_args()
    desc = json.loads(open(a.desc[1:]).read() if a.desc.startswith("@") else a.desc)
    if a.expect:
        json.dump(expected(desc, json.loads(a.expect)), sys.stdout)
        return
    model = build(desc)
    if "external" in desc:
        model = externalize(model, desc)
        if a.weights:
            with open(a.weights, "wb") as f:
                f.write(weight_bytes(desc))
    with open(a.out, "wb") as f:
        f.write(model.SerializeToString())


if __name__ == "__main__":
    main()
