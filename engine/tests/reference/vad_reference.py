#!/usr/bin/python3
"""Independent reference for the voice-activity network.

Written from the network's description in double precision: each 512-sample
window is reflection-padded by 64 samples, passed through a 256-tap STFT
convolution (stride 128) whose 258 outputs are real and imaginary halves,
turned into magnitudes, through four convolutions (kernel 3, padding 1,
strides 1, 2, 2, 1, ReLU), and the first time step feeds an LSTM (gates in
the order input, forget, cell, output) whose ReLU'd output goes through a
linear head and a sigmoid. The LSTM state carries from window to window.

usage: vad_reference.py WEIGHTS_DIR WINDOWS.f32 OUT.f32
WEIGHTS_DIR holds one <name>.f32 per tensor and manifest.tsv (name, type,
shape in ggml order, innermost first).
"""
import os
import sys

import numpy as np


def load_weights(directory):
    weights = {}
    with open(os.path.join(directory, "manifest.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 3 or fields[0] == "name":
                continue
            name, shape = fields[0], [int(v) for v in fields[2].replace(",", " ").split()]
            values = np.fromfile(os.path.join(directory, name + ".f32"), dtype="<f4").astype(np.float64)
            weights[name] = values.reshape(list(reversed(shape)))
    return weights


def conv1d(x, w, b, stride, pad):
    # x: (in, length); w: (out, in, kernel)
    x = np.pad(x, ((0, 0), (pad, pad)))
    kernel = w.shape[2]
    length = (x.shape[1] - kernel) // stride + 1
    cols = np.stack([x[:, t * stride:t * stride + kernel] for t in range(length)], axis=0)  # (L, in, k)
    y = np.einsum("oik,lik->ol", w, cols)
    return y if b is None else y + b[:, None]


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def run(weights, windows):
    hidden = weights["lstm.hh.weight"].shape[1]
    h = np.zeros(hidden)
    c = np.zeros(hidden)
    strides = [1, 2, 2, 1]
    probs = []
    for x in windows:
        xp = np.pad(x, 64, mode="reflect")[None, :]
        spec = conv1d(xp, weights["stft.basis"], None, 128, 0)  # (258, 4)
        half = spec.shape[0] // 2
        z = np.sqrt(spec[:half] ** 2 + spec[half:] ** 2)
        for i, s in enumerate(strides):
            z = np.maximum(conv1d(z, weights[f"encoder.{i}.conv.weight"], weights[f"encoder.{i}.conv.bias"], s, 1), 0)
        v = z[:, 0]
        gates = (weights["lstm.ih.weight"] @ v + weights["lstm.ih.bias"] +
                 weights["lstm.hh.weight"] @ h + weights["lstm.hh.bias"])
        i_g, f_g, g_g, o_g = np.split(gates, 4)
        c = sigmoid(f_g) * c + sigmoid(i_g) * np.tanh(g_g)
        h = sigmoid(o_g) * np.tanh(c)
        head = weights["final_conv.weight"].reshape(-1) @ np.maximum(h, 0) + weights["final_conv.bias"][0]
        probs.append(sigmoid(head))
    return np.array(probs)


def main():
    weights = load_weights(sys.argv[1])
    samples = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64)
    windows = samples.reshape(-1, 512)
    run(weights, windows).astype("<f4").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
