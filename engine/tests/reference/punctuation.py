"""Reference punctuation BERT, float64 numpy, written from the model's
formulas: token + position + type embeddings, layer norm, post-norm blocks
(scaled dot-product attention, tanh-approximated GELU feed-forward) and two
linear heads.

usage: punctuation.py DIR
DIR holds the weight dump (manifest.tsv, <tensor>.f32) and case.json
{"n_layers", "n_heads", "sequences": [[ids...], ...]}. Each sequence runs
alone. Writes out.json: per sequence {"punct": [...], "capit": [...],
"punct_margin": [...], "capit_margin": [...]}, the arg-max label per
position and the gap between the best and the second-best logit.
"""
import json
import sys
from pathlib import Path

import numpy as np

root = Path(sys.argv[1])
shapes = {}
for line in (root / "manifest.tsv").read_text().splitlines():
    name, _type, shape = line.split("\t")
    shapes[name] = [int(v) for v in shape.split(",")]


def w(name):
    data = np.fromfile(root / f"{name}.f32", dtype=np.float32)
    return data.reshape(tuple(reversed(shapes[name]))).astype(np.float64)


def linear(p, x):
    return x @ w(p + ".weight").T + w(p + ".bias")


def layer_norm(p, x):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w(p + ".weight") + w(p + ".bias")


def gelu(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x**3)))


def labels(logits):
    order = np.sort(logits, axis=-1)
    margin = order[:, -1] - order[:, -2] if logits.shape[-1] > 1 else np.full(logits.shape[0], np.inf)
    return logits.argmax(axis=-1).tolist(), margin.tolist()


case = json.loads((root / "case.json").read_text())
heads = case["n_heads"]
results = []
for ids in case["sequences"]:
    ids = np.array(ids)
    T = len(ids)
    h = w("pnc.token_embd.weight")[ids] + w("pnc.pos_embd.weight")[np.arange(T)] + w("pnc.type_embd.weight")[0]
    h = layer_norm("pnc.embd_norm", h)
    H = h.shape[-1]
    dk = H // heads
    for i in range(case["n_layers"]):
        p = f"pnc.blk.{i}."
        split = lambda n: linear(p + n, h).reshape(T, heads, dk).transpose(1, 0, 2)
        q, k, v = split("attn_q"), split("attn_k"), split("attn_v")
        scores = np.einsum("hid,hjd->hij", q, k) / np.sqrt(dk)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        attn = scores / scores.sum(axis=-1, keepdims=True)
        ctx = np.einsum("hij,hjd->hid", attn, v).transpose(1, 0, 2).reshape(T, H)
        h = layer_norm(p + "attn_norm", h + linear(p + "attn_out", ctx))
        h = layer_norm(p + "ffn_norm", h + linear(p + "ffn_down", gelu(linear(p + "ffn_up", h))))
    punct, punct_margin = labels(linear("pnc.punct_head", h))
    capit, capit_margin = labels(linear("pnc.capit_head", h))
    results.append({"punct": punct, "capit": capit, "punct_margin": punct_margin, "capit_margin": capit_margin})
(root / "out.json").write_text(json.dumps(results))
