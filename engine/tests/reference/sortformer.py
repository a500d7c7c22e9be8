"""Reference Sortformer diarization network, float64 numpy, from the
model's formulas: the FastConformer encoder of fastconformer.py over the
stream's state frames followed by the chunk's subsampled frames, the
encoder projection, a post-layer-norm transformer (ReLU feed-forward),
ReLU, the first head layer, ReLU, the speaker layer and a sigmoid.

usage: sortformer.py DIR
DIR holds the weight dump and case.json {"cfg": fastconformer cfg,
"t_layers", "t_heads", "requests": [{"mel": file [feat, K], "frames": K,
"state": file [d, S] or null, "state_frames": S}]}. Each request runs alone,
without padding. Writes probs_<i>.f32 ([n_spk, S + T_chunk]) and emb_<i>.f32
([d, T_chunk], the subsampled chunk before scaling).
"""
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fastconformer as fc  # noqa: E402

root = Path(sys.argv[1])
case = json.loads((root / "case.json").read_text())
cfg = case["cfg"]
w = fc.Weights(root)


def linear(p, x):
    return x @ w(p + ".weight").reshape(-1, x.shape[-1]).T + w(p + ".bias").reshape(-1)


def transformer(x, n_layers, heads):
    T, H = x.shape
    dk = H // heads
    for i in range(n_layers):
        p = f"transformer.layers.{i}"
        split = lambda n: linear(f"{p}.first_sub_layer.{n}", x).reshape(T, heads, dk).transpose(1, 0, 2)
        q, k, v = split("query_net"), split("key_net"), split("value_net")
        attn = fc.softmax(np.einsum("hid,hjd->hij", q, k) / np.sqrt(dk))
        o = np.einsum("hij,hjd->hid", attn, v).transpose(1, 0, 2).reshape(T, H)
        y1 = fc.layer_norm(w, p + ".layer_norm_1", linear(p + ".first_sub_layer.out_projection", o) + x)
        f = linear(p + ".second_sub_layer.dense_out", np.maximum(linear(p + ".second_sub_layer.dense_in", y1), 0))
        x = fc.layer_norm(w, p + ".layer_norm_2", f + y1)
    return x


d = cfg["d_model"]
for i, r in enumerate(case["requests"]):
    mel = fc.read(root, r["mel"], [cfg["feat_in"], r["frames"]])
    e = fc.front(w, cfg, mel)
    x = e
    if r["state"]:
        x = np.concatenate([fc.read(root, r["state"], [d, r["state_frames"]]), e])
    if cfg["xscaling"]:
        x = x * np.sqrt(d)
    T = x.shape[0]
    idx = np.arange(T)
    rel = idx[:, None] - idx[None, :]
    for layer_index in range(cfg["n_layers"]):
        x = fc.layer(w, cfg, layer_index, x, rel, np.zeros((T, T)), None, None)
    h = transformer(linear("encoder_proj", x), case["t_layers"], case["t_heads"])
    h = np.maximum(h, 0)
    h = np.maximum(linear("head.first_hidden_to_hidden", h), 0)
    probs = 1.0 / (1.0 + np.exp(-linear("head.single_hidden_to_spks", h)))
    probs.astype(np.float32).tofile(root / f"probs_{i}.f32")
    e.astype(np.float32).tofile(root / f"emb_{i}.f32")
