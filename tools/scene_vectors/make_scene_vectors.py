#!/usr/bin/env python3
"""Computes the compiled-in scene text vectors from text encoders.

Writes, as little-endian 32-bit floats, unit length, one vector after another:
  scene_vectors_512.f32   14 x 512  the scene classes, for 512-value image embeddings
  scene_vectors_768.f32   14 x 768  the scene classes, for 768-value image embeddings
  scene_vocab_vectors.f32 565 x 512 the 550 vocabulary phrases (data/scene_vocab.tsv, in
                                    row order, each as "a photo of <phrase>"), then the
                                    15 rejection prompts below

The 512-value tables come from the text encoder of the "search" model pack (the three
files text_multilingual_qint8.onnx, text_multilingual_tokenizer.json and
text_multilingual_dense.bin, as the program downloads them): its mean-pooled, projected
output lies in the ViT-B/32 image embedding space. The program's own maker,
zl-scene-vectors (built with the project: build/<preset>/bin/zl-scene-vectors), runs that
encoder exactly as the program does when it makes "scene-vectors.json" in its data folder,
so a build that compiles these files in has the same vectors a user's machine would make;
this script calls it, as Python here has no ONNX Runtime:

  make_scene_vectors.py --search-pack ~/.local/share/com.zephlin.app/models \
                        [--maker build/debug/bin/zl-scene-vectors] --out packages/core/data

The 768-value table needs a CLIP ViT-L/14 text tower: an ONNX text model whose output is
the projected text embedding (batch x dim), with its tokenizer definition file, run here
with the Python packages onnxruntime, tokenizers and numpy (not installed on these
machines; no such encoder can be downloaded by the program either):

  make_scene_vectors.py --encoder-768 text_l14.onnx --tokenizer-768 tokenizer.json --out ...

Without any encoder nothing is written, and a build without the files runs with empty
tables: with the search pack installed the program makes the 512-value ones itself;
without it photos get no scene class (faces still make them "people") and the
vocabulary matches nothing.
"""
import argparse
import json
import os
import pathlib
import struct
import subprocess
import sys

# In the order of the scene class words of the group pass. The program's own maker
# (packages/core/src/engine/scene_vectors.cpp) holds the same wording; a test keeps them equal.
CLASS_PROMPTS = [
    ("portrait", "a portrait photo of a person"),
    ("people", "a photo of a group of people"),
    ("landscape", "a landscape photo of nature"),
    ("architecture", "a photo of a building, architecture"),
    ("food", "a photo of food"),
    ("animal", "a photo of an animal"),
    ("object", "a close-up photo of an object"),
    ("document", "a photo of a document with text"),
    ("street", "a street photo in a city"),
    ("night", "a photo taken at night"),
    ("sport", "a photo of people playing sport"),
    ("macro", "a macro photo"),
    ("stage", "a photo of a stage performance"),
    ("vehicle", "a photo of a vehicle"),
]

# Prompts for what is no scene: their share of a match rejects it.
REJECTION_PROMPTS = [
    "a close-up photo of a person's face",
    "a selfie",
    "a group photo of people posing",
    "a screenshot of a phone screen",
    "a page of text",
    "a photo of a document",
    "a blurry photo",
    "a completely black image",
    "a plain white image",
    "a close-up photo of a pet",
    "a photo of food on a plate",
    "a close-up photo of an object",
    "a photo of a product on a table",
    "an abstract pattern",
    "a photo of a hand",
]

assert len(CLASS_PROMPTS) == 14 and len(REJECTION_PROMPTS) == 15

# Each vocabulary phrase is encoded as this followed by the phrase.
VOCAB_PREFIX = "a photo of "

# The first values of the "portrait" class vector that the reference encoders give.
TELLING = {512: [4.856e-05, 0.00908792, -0.0165603, 0.0154598], 768: [-0.0350889, 0.0350966, 0.0232561, -0.0240037]}


def encode(encoder_path, tokenizer_path, texts):
    import numpy as np
    import onnxruntime as ort
    from tokenizers import Tokenizer

    tok = Tokenizer.from_file(str(tokenizer_path))
    tok.enable_truncation(77)
    tok.enable_padding(length=77, pad_id=0)
    session = ort.InferenceSession(str(encoder_path), providers=["CPUExecutionProvider"])
    names = [i.name for i in session.get_inputs()]
    out = []
    for start in range(0, len(texts), 32):
        batch = tok.encode_batch(texts[start:start + 32])
        feeds = {}
        for name in names:
            if "mask" in name:
                feeds[name] = np.array([e.attention_mask for e in batch], dtype=np.int64)
            else:
                feeds[name] = np.array([e.ids for e in batch], dtype=np.int64)
        result = session.run(None, feeds)
        emb = next(r for r in result if r.ndim == 2)
        out.append(emb.astype(np.float32))
    emb = np.concatenate(out)
    return emb / np.linalg.norm(emb, axis=1, keepdims=True)


def write(path, vectors):
    with open(path, "wb") as f:
        for v in vectors:
            f.write(struct.pack("<%df" % len(v), *v))
    print("wrote", path, vectors.shape)


def vocabulary(tsv):
    phrases = []
    for line in pathlib.Path(tsv).read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        phrases.append(line.split("\t")[1])
    assert len(phrases) == 550, len(phrases)
    return phrases


ROOT = pathlib.Path(__file__).resolve().parents[2]


def search_pack(models, maker, out):
    """Runs the program's maker over the search pack's files."""
    if maker is None:
        found = sorted(ROOT.glob("build/*/bin/zl-scene-vectors"), key=os.path.getmtime)
        if not found:
            sys.exit("zl-scene-vectors not found: build it (cmake --build --preset debug --target "
                     "zl-scene-vectors) or name it with --maker")
        maker = found[-1]
    done = subprocess.run([str(maker), "--models", str(models), "--out", str(out)])
    if done.returncode != 0:
        sys.exit("zl-scene-vectors failed")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--search-pack", help="folder holding the search pack's three files")
    ap.add_argument("--maker", help="the zl-scene-vectors program (default: the newest under build/)")
    ap.add_argument("--print-prompts", action="store_true", help="print the prompts as JSON and stop")
    ap.add_argument("--encoder-512")
    ap.add_argument("--tokenizer-512")
    ap.add_argument("--encoder-768")
    ap.add_argument("--tokenizer-768")
    ap.add_argument("--out", default=str(ROOT / "packages/core/data"))
    a = ap.parse_args()
    if a.print_prompts:
        print(json.dumps({"classes": [p for _, p in CLASS_PROMPTS], "vocabulary_prefix": VOCAB_PREFIX,
                          "rejection": REJECTION_PROMPTS}))
        return
    out = pathlib.Path(a.out)
    done = False
    if a.search_pack:
        if a.encoder_512:
            sys.exit("give either --search-pack or --encoder-512")
        search_pack(a.search_pack, a.maker, out)
        done = True
    for dim, enc, tok in ((512, a.encoder_512, a.tokenizer_512), (768, a.encoder_768, a.tokenizer_768)):
        if not enc or not tok:
            continue
        classes = encode(enc, tok, [p for _, p in CLASS_PROMPTS])
        if classes.shape[1] != dim:
            sys.exit("the %d encoder gives %d values" % (dim, classes.shape[1]))
        print("portrait begins", classes[0][:4].tolist(), "(reference:", TELLING[dim], ")")
        write(out / ("scene_vectors_%d.f32" % dim), classes)
        if dim == 512:
            texts = [VOCAB_PREFIX + p for p in vocabulary(out / "scene_vocab.tsv")] + REJECTION_PROMPTS
            write(out / "scene_vocab_vectors.f32", encode(enc, tok, texts))
        done = True
    if not done:
        sys.exit("no text encoder given: nothing written")


if __name__ == "__main__":
    main()
