"""Reference FastConformer encoder, written from the encoder's formulas in
float64 numpy.

usage: fastconformer.py CASE_DIR...
Each CASE_DIR holds a weight dump (manifest.tsv, <tensor>.f32), case.json and
the input files it names. The result is written to out.f32 in ggml order:
[d, frames, batch] is the numpy array (batch, frames, d).

case.json:
  cfg: d_model n_heads kernel factor n_layers pos_max_len xscaling use_bias
       layer_norm_conv causal offline_left offline_right chunked_limited
  mode "offline": input [feat, T, 1, B]; optional key_mask [T, B] (additive,
       per key) and conv_mask [T, B] (multiplies the convolution input);
       from_embeddings: the input is already [d, T, B] and skips the front.
  mode "stream": left W, chunk K, drop; chunks: list of {features [feat,
       frames], mask [W + K]} of one stream, encoded in order with caches.
"""
import json
import sys
from pathlib import Path

import numpy as np

EPS = 1e-5


class Weights:
    def __init__(self, root):
        self.root = root
        self.shapes = {}
        for line in (root / "manifest.tsv").read_text().splitlines():
            name, _type, shape = line.split("\t")
            self.shapes[name] = [int(v) for v in shape.split(",")]

    def __call__(self, name):
        data = np.fromfile(self.root / f"{name}.f32", dtype=np.float32)
        return data.reshape(tuple(reversed(self.shapes[name]))).astype(np.float64)

    def has(self, name):
        return name in self.shapes


def read(root, name, shape):
    data = np.fromfile(root / name, dtype=np.float32).astype(np.float64)
    return data.reshape(tuple(reversed(shape)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    m = x.max(axis=-1, keepdims=True)
    e = np.exp(x - m)
    return e / e.sum(axis=-1, keepdims=True)


def layer_norm(w, p, x):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + EPS) * w(p + ".weight").reshape(-1) + w(p + ".bias").reshape(-1)


def linear(w, p, x, bias=True):
    y = x @ w(p + ".weight").reshape(-1, x.shape[-1]).T
    if bias and w.has(p + ".bias"):
        y = y + w(p + ".bias").reshape(-1)
    return y


def conv2d(x, weight, bias, stride, pad, depthwise):
    """x (C, H, W); weight (out, in, 3, 3) or (C, 1, 3, 3) depthwise."""
    x = np.pad(x, ((0, 0), pad[0], pad[1]))
    kh, kw = weight.shape[2], weight.shape[3]
    oh = (x.shape[1] - kh) // stride + 1
    ow = (x.shape[2] - kw) // stride + 1
    out = np.zeros((weight.shape[0], oh, ow))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i : i + stride * (oh - 1) + 1 : stride, j : j + stride * (ow - 1) + 1 : stride]
            if depthwise:
                out += weight[:, 0, i, j][:, None, None] * patch
            else:
                out += np.einsum("oc,chw->ohw", weight[:, :, i, j], patch)
    return out + bias.reshape(-1)[:, None, None]


def front(w, cfg, mel):
    """mel (T, feat) of one sequence -> (T', d)."""
    stages = int(np.log2(cfg["factor"]))
    causal = cfg["causal"]
    pad = ((2, 1), (2, 1)) if causal else ((1, 1), (1, 1))
    no_pad = ((0, 0), (0, 0))
    x = mel[None, :, :]  # (channels, time, frequency)
    p = "encoder.pre_encode.conv."
    x = np.maximum(conv2d(x, w(p + "0.weight"), w(p + "0.bias"), 2, pad, False), 0)
    for s in range(1, stages):
        i = 3 * s - 1
        x = conv2d(x, w(f"{p}{i}.weight"), w(f"{p}{i}.bias"), 2, pad, True)
        x = np.maximum(conv2d(x, w(f"{p}{i + 1}.weight"), w(f"{p}{i + 1}.bias"), 1, no_pad, False), 0)
    c, t, f = x.shape
    flat = x.transpose(1, 0, 2).reshape(t, c * f)  # feature index c * F' + f
    return linear(w, "encoder.pre_encode.out", flat)


def attention(w, cfg, p, x, keys, rel, mask):
    """x (T, d) queries; keys (L, d) inputs whose projections are k and v
    (None: the queries' own); rel (T, L) relative positions query - key;
    mask (T, L) additive."""
    d, h = cfg["d_model"], cfg["n_heads"]
    dk = d // h
    q = linear(w, p + ".linear_q", x)
    k_in = linear(w, p + ".linear_k", x)
    v_in = linear(w, p + ".linear_v", x)
    if keys is not None:
        k_in = np.concatenate([keys[0], k_in])
        v_in = np.concatenate([keys[1], v_in])
    T, L = q.shape[0], k_in.shape[0]
    pe = w("encoder.pos_enc.pe")  # (2 max_len - 1, d); row r = position max_len - 1 - r
    max_len = (pe.shape[0] + 1) // 2
    pos = linear(w, p + ".linear_pos", pe[max_len - 1 - rel], bias=False)  # (T, L, d)
    qh = q.reshape(T, h, dk).transpose(1, 0, 2)
    kh = k_in.reshape(L, h, dk).transpose(1, 0, 2)
    vh = v_in.reshape(L, h, dk).transpose(1, 0, 2)
    ph = pos.reshape(T, L, h, dk).transpose(2, 0, 1, 3)  # (h, T, L, dk)
    u = w(p + ".pos_bias_u")[:, None, :]  # (h, 1, dk)
    vb = w(p + ".pos_bias_v")[:, None, :]
    content = np.einsum("hid,hjd->hij", qh + u, kh)
    position = np.einsum("hid,hijd->hij", qh + vb, ph)
    scores = (content + position) / np.sqrt(dk) + mask[None]
    out = np.einsum("hij,hjd->hid", softmax(scores), vh).transpose(1, 0, 2).reshape(T, d)
    return linear(w, p + ".linear_out", out), (k_in, v_in)


def conv_module(w, cfg, p, x, cache):
    """x (T, d); cache (k - 1, d) of earlier inputs for the causal form."""
    d, k = cfg["d_model"], cfg["kernel"]
    g = linear(w, p + ".pointwise_conv1", x)
    u = g[:, :d] * sigmoid(g[:, d:])
    if cfg["causal"]:
        before = cache if cache is not None else np.zeros((k - 1, d))
        padded = np.concatenate([before, u])
    else:
        half = (k - 1) // 2
        padded = np.concatenate([np.zeros((half, d)), u, np.zeros((half, d))])
    kernel = w(p + ".depthwise_conv.weight").reshape(d, k)
    T = u.shape[0]
    c = np.stack([(padded[t : t + k] * kernel.T).sum(axis=0) for t in range(T)])
    if w.has(p + ".depthwise_conv.bias"):
        c = c + w(p + ".depthwise_conv.bias").reshape(-1)
    if cfg["layer_norm_conv"]:
        c = layer_norm(w, p + ".batch_norm", c)
    else:
        col = lambda n: w(p + ".batch_norm" + n).reshape(-1)
        c = (c - col(".running_mean")) / np.sqrt(col(".running_var") + EPS) * col(".weight") + col(".bias")
    y = linear(w, p + ".pointwise_conv2", silu(c))
    return y, padded[-(k - 1) :]


def ff(w, p, x):
    return linear(w, p + ".linear2", silu(linear(w, p + ".linear1", x)))


def layer(w, cfg, i, x, rel, mask, conv_mask, cache):
    p = f"encoder.layers.{i}"
    r1 = x + 0.5 * ff(w, p + ".feed_forward1", layer_norm(w, p + ".norm_feed_forward1", x))
    keys = None if cache is None else (cache["k"], cache["v"])
    a, (k_all, v_all) = attention(w, cfg, p + ".self_attn", layer_norm(w, p + ".norm_self_att", r1), keys, rel, mask)
    r2 = r1 + a
    c = layer_norm(w, p + ".norm_conv", r2)
    if conv_mask is not None:
        c = c * conv_mask[:, None]
    c, conv_tail = conv_module(w, cfg, p + ".conv", c, None if cache is None else cache["conv"])
    r3 = r2 + c
    r4 = r3 + 0.5 * ff(w, p + ".feed_forward2", layer_norm(w, p + ".norm_feed_forward2", r3))
    if cache is not None:
        W = cache["k"].shape[0]
        cache["k"], cache["v"], cache["conv"] = k_all[-W:], v_all[-W:], conv_tail
    return layer_norm(w, p + ".norm_out", r4)


def context_mask(cfg, T):
    i = np.arange(T)[:, None]
    j = np.arange(T)[None, :]
    left = cfg["offline_left"] if cfg["offline_left"] >= 0 else T
    right = cfg["offline_right"] if cfg["offline_right"] >= 0 else T
    if cfg["offline_left"] < 0 and cfg["offline_right"] < 0:
        return np.zeros((T, T))
    if cfg["chunked_limited"]:
        chunk = right + 1
        distance = i // chunk - j // chunk
        outside = (distance > left // chunk) | (distance < 0)
    else:
        outside = (i - j > left) | (j - i > right)
    return np.where(outside, -1e9, 0.0)


def offline(w, cfg, case, root):
    d = cfg["d_model"]
    shape = case["shape"]
    x_all = read(root, case["input"], shape)
    B = shape[-1]
    outs = []
    for b in range(B):
        if case.get("from_embeddings"):
            x = x_all[b]
        else:
            x = front(w, cfg, x_all[b, 0])
        if cfg["xscaling"]:
            x = x * np.sqrt(d)
        T = x.shape[0]
        i = np.arange(T)
        rel = i[:, None] - i[None, :]
        mask = context_mask(cfg, T)
        if case.get("key_mask"):
            mask = mask + read(root, case["key_mask"], [T, B])[b][None, :]
        conv_mask = read(root, case["conv_mask"], [T, B])[b] if case.get("conv_mask") else None
        for layer_index in range(cfg["n_layers"]):
            x = layer(w, cfg, layer_index, x, rel, mask, conv_mask, None)
        outs.append(x)
    return np.stack(outs)


def stream(w, cfg, case, root):
    d, k = cfg["d_model"], cfg["kernel"]
    W, K, drop = case["left"], case["chunk"], case["drop"]
    caches = [
        {"k": np.zeros((W, d)), "v": np.zeros((W, d)), "conv": np.zeros((k - 1, d))} for _ in range(cfg["n_layers"])
    ]
    outs = []
    for chunk in case["chunks"]:
        mel = read(root, chunk["features"], [cfg["feat_in"], chunk["frames"]])
        x = front(w, cfg, mel)
        if cfg["xscaling"]:
            x = x * np.sqrt(d)
        x = x[drop:]
        assert x.shape[0] == K, (x.shape, K)
        # Query i stands at position W + i of the cached-plus-new keys.
        rel = (W + np.arange(K))[:, None] - np.arange(W + K)[None, :]
        mask = np.repeat(read(root, chunk["mask"], [W + K])[None, :], K, axis=0)
        for layer_index in range(cfg["n_layers"]):
            x = layer(w, cfg, layer_index, x, rel, mask, None, caches[layer_index])
        outs.append(x)
    return np.concatenate(outs)


def main():
    for arg in sys.argv[1:]:
        root = Path(arg)
        case = json.loads((root / "case.json").read_text())
        w = Weights(root)
        cfg = case["cfg"]
        result = offline(w, cfg, case, root) if case["mode"] == "offline" else stream(w, cfg, case, root)
        result.astype(np.float32).tofile(root / "out.f32")


if __name__ == "__main__":
    main()
