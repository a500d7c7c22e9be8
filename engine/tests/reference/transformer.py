"""Reference post-layer-norm transformer encoder stack, float64 numpy.

usage: transformer.py DIR
DIR holds the weight dump, case.json {"n_layers", "n_heads", "shape": [hidden,
T, B], "mask": file or null ([T, B] additive key mask)} and x.f32. Writes
out.f32 in ggml order ([hidden, T, B] is the numpy array (B, T, hidden)).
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


case = json.loads((root / "case.json").read_text())
hidden, T, B = case["shape"]
h = case["n_heads"]
dk = hidden // h
x_all = np.fromfile(root / "x.f32", dtype=np.float32).astype(np.float64).reshape(B, T, hidden)
mask_all = np.zeros((B, T))
if case.get("mask"):
    mask_all = np.fromfile(root / case["mask"], dtype=np.float32).astype(np.float64).reshape(B, T)
outs = []
for b in range(B):
    x = x_all[b]
    for i in range(case["n_layers"]):
        p = f"transformer.layers.{i}"
        heads = lambda n: linear(f"{p}.first_sub_layer.{n}", x).reshape(T, h, dk).transpose(1, 0, 2)
        q, k, v = heads("query_net"), heads("key_net"), heads("value_net")
        scores = np.einsum("hid,hjd->hij", q, k) / np.sqrt(dk) + mask_all[b][None, None, :]
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        attn = scores / scores.sum(axis=-1, keepdims=True)
        o = np.einsum("hij,hjd->hid", attn, v).transpose(1, 0, 2).reshape(T, hidden)
        y1 = layer_norm(p + ".layer_norm_1", linear(p + ".first_sub_layer.out_projection", o) + x)
        f = linear(p + ".second_sub_layer.dense_out", np.maximum(linear(p + ".second_sub_layer.dense_in", y1), 0))
        x = layer_norm(p + ".layer_norm_2", f + y1)
    outs.append(x)
np.stack(outs).astype(np.float32).tofile(root / "out.f32")
