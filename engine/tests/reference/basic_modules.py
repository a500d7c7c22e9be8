"""Reference outputs of the generic graph modules, written from their formulas.

usage: basic_modules.py DIR
DIR holds the weight dump (manifest.tsv and <tensor>.f32 files), cases.tsv and
one <case>.in.f32 input per case. cases.tsv lines are tab-separated:
case name, module, tensor-name prefix, input shape in ggml order (ne0 first,
comma-separated), and comma-separated key=value parameters. For each case the
output is written to <case>.out.f32 in ggml order.

ggml order is the reverse of numpy's: a ggml tensor [ne0, ne1, ne2] is the
numpy array of shape (ne2, ne1, ne0).
"""
import sys
from pathlib import Path

import numpy as np

root = Path(sys.argv[1])
shapes = {}
for line in (root / "manifest.tsv").read_text().splitlines():
    name, _type, shape = line.split("\t")
    shapes[name] = [int(v) for v in shape.split(",")]


def weight(name):
    data = np.fromfile(root / f"{name}.f32", dtype=np.float32)
    return data.reshape(tuple(reversed(shapes[name]))).astype(np.float64)


def pad_last(x, before, after, axes):
    widths = [(0, 0)] * x.ndim
    for axis in axes:
        widths[axis] = (before, after)
    return np.pad(x, widths)


def linear(x, p, prm):
    y = x @ weight(p + ".weight").T
    if prm.get("bias", "1") == "1":
        y = y + weight(p + ".bias")
    return y


def layer_norm(x, p, prm):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * weight(p + ".weight").reshape(-1) + weight(p + ".bias")


def batch_norm(x, p, prm):
    # x: (batch, channels, length); statistics: one value per channel.
    col = lambda n: weight(p + n).reshape(-1, 1)
    return (x - col(".running_mean")) / np.sqrt(col(".running_var") + 1e-5) * col(".weight") + col(".bias")


def conv1d(x, p, prm):
    # x: (batch, in, length); weight (out, in, kernel) or (out, in) pointwise.
    s, pad, d = int(prm["stride"]), int(prm["padding"]), int(prm["dilation"])
    w = weight(p + ".weight")
    if w.ndim == 2:
        w = w[:, :, None]
    depthwise = prm.get("depthwise") == "1"
    k = w.shape[-1]
    xp = pad_last(x, pad, pad, [2])
    length = (x.shape[2] + 2 * pad - d * (k - 1) - 1) // s + 1
    out_channels = x.shape[1] if depthwise else w.shape[0]
    y = np.zeros((x.shape[0], out_channels, length))
    for t in range(length):
        window = xp[:, :, t * s : t * s + d * (k - 1) + 1 : d]  # (batch, in, k)
        if depthwise:
            y[:, :, t] = (window * w[:, 0, :]).sum(axis=2)
        else:
            y[:, :, t] = np.einsum("bik,oik->bo", window, w)
    if prm.get("bias", "1") == "1":
        y = y + weight(p + ".bias").reshape(-1)[None, :, None]
    return y


def conv2d(x, p, prm):
    # x: (batch, in, height, width); weight (out, in, kh, kw) or (channels, 1, kh, kw) depthwise.
    s, pad, d = int(prm["stride"]), int(prm["padding"]), int(prm["dilation"])
    w = weight(p + ".weight")
    depthwise = prm.get("depthwise") == "1"
    k = w.shape[-1]
    xp = pad_last(x, pad, pad, [2, 3])
    oh = (x.shape[2] + 2 * pad - d * (k - 1) - 1) // s + 1
    ow = (x.shape[3] + 2 * pad - d * (k - 1) - 1) // s + 1
    out_channels = x.shape[1] if depthwise else w.shape[0]
    y = np.zeros((x.shape[0], out_channels, oh, ow))
    for i in range(oh):
        for j in range(ow):
            window = xp[:, :, i * s : i * s + d * (k - 1) + 1 : d, j * s : j * s + d * (k - 1) + 1 : d]
            if depthwise:
                y[:, :, i, j] = (window * w[:, 0]).sum(axis=(2, 3))
            else:
                y[:, :, i, j] = np.einsum("bihw,oihw->bo", window, w)
    return y + weight(p + ".bias").reshape(1, -1, 1, 1)


def linear_relu(x, p, prm):
    return np.maximum(linear(x, p, prm), 0.0)


modules = {
    "linear": linear,
    "layer_norm": layer_norm,
    "batch_norm": batch_norm,
    "conv1d": conv1d,
    "conv2d": conv2d,
    "linear_relu": linear_relu,
}

for line in (root / "cases.tsv").read_text().splitlines():
    case, module, prefix, shape, params = line.split("\t")
    prm = dict(kv.split("=") for kv in params.split(",") if kv)
    ne = [int(v) for v in shape.split(",")]
    x = np.fromfile(root / f"{case}.in.f32", dtype=np.float32).reshape(tuple(reversed(ne))).astype(np.float64)
    y = modules[module](x, prefix, prm)
    y.astype(np.float32).tofile(root / f"{case}.out.f32")
