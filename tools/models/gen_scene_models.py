#!/usr/bin/python3
"""Writes the eight files of the "scenetext" pack as tiny generated stand-ins.

  gen_scene_models.py --out DIR

The caption model's four sessions and tokenizer answer every picture with one of two
sentences, chosen by the brightness of the picture's top row: "A lighthouse above the
harbour." when it is bright (as the evenly bright band of the tests' large photo),
"A boat in the harbour." otherwise. The translator turns the first into 港口上的灯塔 and
anything else into 港口里的船, chosen by the second token of the English text.

Token ids follow the layouts the C++ tests use (tools/testsupport/tokenizers.h): byte-level
BPE <s> 0, <pad> 1, </s> 2, <unk> 3, bytes 4..259, then "w" and "Ġw" per word, then
<loc_0>..<loc_999>; Unigram </s> 0, <unk> 1, pieces from 2, <pad> 65000.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_model import build  # noqa: E402

WORDS = ["A", "boat", "in", "the", "harbour", "lighthouse", "above"]
BRIGHT = "A lighthouse above the harbour."
DARK = "A boat in the harbour."
CAPTION_PROMPT = "What does the image describe?"
IMAGE_TOKENS = 4
CAPTION_VOCAB = 1300

# English pieces first, "▁lighthouse" the highest of them: the second word tells the captions apart.
PIECES = ["▁A", "▁boat", "▁in", "▁the", "▁harbour", "▁above", "▁lighthouse", "▁港口", "上", "里", "的", "灯塔", "船"]
ZH_BRIGHT = ["▁港口", "上", "的", "灯塔"]
ZH_DARK = ["▁港口", "里", "的", "船"]


def byte_level_chars():
    """The byte-level character of each byte (printable bytes stand for themselves)."""
    out, n = [], 0
    for x in range(256):
        printable = 33 <= x <= 126 or 161 <= x <= 172 or x >= 174
        out.append(chr(x if printable else 256 + n))
        if not printable:
            n += 1
    return out


def bpe_definition(words):
    vocab = {c: 4 + b for b, c in enumerate(byte_level_chars())}
    nxt = 260
    for w in words:
        vocab[w], vocab["Ġ" + w] = nxt, nxt + 1
        nxt += 2
    added = [{"id": i, "content": c, "special": True} for i, c in enumerate(["<s>", "<pad>", "</s>", "<unk>"])]
    added += [{"id": nxt + k, "content": f"<loc_{k}>", "special": True} for k in range(1000)]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
                           "trim_offsets": True, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "vocab": vocab, "merges": []},
    }


def bpe_ids(text):
    """The ids of a sentence of WORDS: the first word bare, the others with their blank, "." as its byte."""
    words = text.rstrip(".").split(" ")
    ids = [260 + 2 * WORDS.index(w) + (1 if k else 0) for k, w in enumerate(words)]
    return ids + ([4 + ord(".")] if text.endswith(".") else [])


def unigram_definition(pieces):
    vocab = [["</s>", 0.0], ["<unk>", 0.0]] + [[p, -1.0 - i / 100.0] for i, p in enumerate(pieces)]
    return {
        "version": "1.0",
        "added_tokens": [{"id": 0, "content": "</s>", "special": True}, {"id": 1, "content": "<unk>", "special": True},
                         {"id": 65000, "content": "<pad>", "special": True}],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "Precompiled", "precompiled_charsmap": ""},
                                                           {"type": "Replace", "pattern": {"Regex": " {2,}"},
                                                            "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "post_processor": {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                                                    {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [], "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 1, "vocab": vocab},
    }


def rows_for(ids, end, start):
    """Sparse logit rows making a greedy decode that starts with `start` ids produce `ids`, then `end`."""
    return [{} for _ in range(start - 1)] + [{str(i): 5} for i in ids] + [{str(end): 5}]


def past_inputs(heads):
    return [{"name": f"past_key_values.{layer}.{part}", "shape": [1, heads, "p", 64]}
            for layer in range(6) for part in ("decoder.key", "decoder.value", "encoder.key", "encoder.value")]


def caption_specs():
    # The prompt has no merges to join its bytes: one token per byte, plus <s> and </s>.
    caption_len = IMAGE_TOKENS + len(CAPTION_PROMPT.encode()) + 2
    vision = {"kind": "take", "inputs": [{"name": "pixel_values", "shape": [1, 3, 768, 768]}],
              "outputs": [{"name": "image_features", "shape": [1, IMAGE_TOKENS, 768]}]}
    embed = {"kind": "pass", "width": 768, "inputs": [{"name": "input_ids", "dtype": "int64", "shape": [1, "L"]}],
             "outputs": [{"name": "inputs_embeds", "shape": [1, "L", 768]}]}
    encoder = {"kind": "pass", "inputs": [{"name": "inputs_embeds", "shape": [1, "R", 768]},
                                          {"name": "attention_mask", "dtype": "int64", "shape": [1, "R"]}],
               "outputs": [{"name": "last_hidden_state", "shape": [1, "R", 768]}]}
    caption = {"input": "encoder_attention_mask", "axis": 1, "equals": caption_len}
    decoder = {
        "kind": "steps", "vocab": CAPTION_VOCAB, "length": "inputs_embeds",
        # Grounding finds nothing; the caption follows the top row of the picture (about 2.2
        # normalised when white, near 0 for mid-grey noise).
        "rows": rows_for([], 2, 2),
        "alts": [{**caption, "rows": rows_for(bpe_ids(DARK), 2, 2)},
                 {**caption, "first": "encoder_hidden_states", "above": 1.5, "rows": rows_for(bpe_ids(BRIGHT), 2, 2)}],
        "inputs": [{"name": "encoder_attention_mask", "dtype": "int64", "shape": [1, "R"]},
                   {"name": "encoder_hidden_states", "shape": [1, "R", 768]},
                   {"name": "inputs_embeds", "shape": [1, "T", 768]},
                   {"name": "use_cache_branch", "dtype": "bool", "shape": [1]}] + past_inputs(12),
        "outputs": [{"name": "logits", "shape": [1, "T", CAPTION_VOCAB]}],
    }
    return {"florence_vision_encoder_int8.onnx": vision, "florence_embed_tokens_int8.onnx": embed,
            "florence_encoder_model_int8.onnx": encoder, "florence_decoder_model_merged_int8.onnx": decoder}


def translator_specs():
    vocab = 100
    piece = {p: 2 + i for i, p in enumerate(PIECES)}
    encoder = {"kind": "pass", "width": 512, "inputs": [{"name": "input_ids", "dtype": "int64", "shape": [1, "n"]},
                                                        {"name": "attention_mask", "dtype": "int64",
                                                         "shape": [1, "n"]}],
               "outputs": [{"name": "last_hidden_state", "shape": [1, "n", 512]}]}
    decoder = {
        "kind": "steps", "vocab": vocab, "length": "input_ids",
        "rows": rows_for([piece[p] for p in ZH_DARK], 0, 1),
        # The encoder passes ids on: "A lighthouse ..." has that word's id second.
        "alts": [{"first": "encoder_hidden_states", "at": 1, "above": piece["▁lighthouse"] - 0.5,
                  "rows": rows_for([piece[p] for p in ZH_BRIGHT], 0, 1)}],
        "inputs": [{"name": "encoder_attention_mask", "dtype": "int64", "shape": [1, "n"]},
                   {"name": "encoder_hidden_states", "shape": [1, "n", 512]},
                   {"name": "input_ids", "dtype": "int64", "shape": [1, "T"]},
                   {"name": "use_cache_branch", "dtype": "bool", "shape": [1]}] + past_inputs(8),
        "outputs": [{"name": "logits", "shape": [1, "T", vocab]}],
    }
    return {"opusmt_encoder_model_int8.onnx": encoder, "opusmt_decoder_model_merged_int8.onnx": decoder}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, help="the folder to write the files into")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "florence_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(bpe_definition(WORDS), f, ensure_ascii=False)
    with open(os.path.join(a.out, "opusmt_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(unigram_definition(PIECES), f, ensure_ascii=False)
    for name, desc in {**caption_specs(), **translator_specs()}.items():
        with open(os.path.join(a.out, name), "wb") as f:
            f.write(build(desc).SerializeToString())
    return 0


if __name__ == "__main__":
    sys.exit(main())
