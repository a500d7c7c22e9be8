"""Reference outputs of the speech heads, written from their formulas.

usage: transducer.py DIR
DIR holds the weight dump (manifest.tsv and <tensor>.f32 files) and the
inputs the test wrote, each <name>.f32 in ggml order with its shape in
shapes.tsv (name, then ne0,ne1,... comma-separated). Writes:
  ctc.logp.f32       log-softmax of the CTC head over ctc.x [d, T, B]
  pred.out.f32       the prediction network: top h, then per layer h and c,
                     for labels pred.labels and states pred.h<l>/pred.c<l>
  joint.logits.f32   the joint over joint.enc [d, T, B] and joint.pred [P, B]
  fusion.out.f32     prompt fusion of fusion.x [d, T, B] with fusion.p [P, T, B]
ggml order is the reverse of numpy's.
"""
import sys
from pathlib import Path

import numpy as np

root = Path(sys.argv[1])
shapes = {}
for name in ("manifest.tsv", "shapes.tsv"):
    for line in (root / name).read_text().splitlines():
        parts = line.split("\t")
        shapes[parts[0]] = [int(v) for v in parts[-1].split(",")]


def load(name, dtype=np.float32):
    data = np.fromfile(root / f"{name}.f32", dtype=dtype)
    return data.reshape(tuple(reversed(shapes[name]))).astype(np.float64 if dtype == np.float32 else np.int64)


def linear(x, p):
    return x @ load(p + ".weight").T + load(p + ".bias")


def save(name, x):
    np.asarray(x, dtype=np.float32).tofile(root / f"{name}.f32")


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


if (root / "ctc.x.f32").exists():
    x = load("ctc.x")  # (B, T, d)
    logits = linear(x, "decoder.decoder_layers.0")
    logits = logits - logits.max(axis=-1, keepdims=True)
    save("ctc.logp", logits - np.log(np.exp(logits).sum(axis=-1, keepdims=True)))

if (root / "pred.labels.f32").exists():
    labels = np.fromfile(root / "pred.labels.f32", dtype=np.int32)
    x = load("decoder.prediction.embed.weight")[labels]  # (B, E)
    layers = sum(1 for n in shapes if n.startswith("decoder.prediction.dec_rnn.lstm.ih_l") and n.endswith(".weight"))
    outputs = []
    for layer in range(layers):
        h = load(f"pred.h{layer}")
        c = load(f"pred.c{layer}")
        gates = linear(x, f"decoder.prediction.dec_rnn.lstm.ih_l{layer}") + linear(h, f"decoder.prediction.dec_rnn.lstm.hh_l{layer}")
        i, f, g, o = np.split(gates, 4, axis=-1)
        c = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
        h = sigmoid(o) * np.tanh(c)
        outputs += [h, c]
        x = h
    save("pred.out", np.concatenate([x.ravel()] + [t.ravel() for t in outputs]))

if (root / "joint.enc.f32").exists():
    enc = linear(load("joint.enc"), "joint.enc")  # (B, T, J)
    pred = linear(load("joint.pred"), "joint.pred")  # (B, J)
    hidden = np.maximum(enc + pred[:, None, :], 0.0)
    save("joint.logits", linear(hidden, "joint.joint_net.2"))

if (root / "fusion.x.f32").exists():
    x = np.concatenate([load("fusion.x"), load("fusion.p")], axis=-1)
    save("fusion.out", linear(np.maximum(linear(x, "prompt_kernel.0"), 0.0), "prompt_kernel.2"))
