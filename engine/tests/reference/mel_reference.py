#!/usr/bin/python3
"""Independent reference for the log-mel front-end.

Written from the front-end's defining formulas in double precision with
numpy's real FFT, without looking at the engine's C++ code, so that the two
can only agree if both follow the formulas. Writes, into the folder given as
the only argument, one manifest line per case plus the case's input signal
and reference features as little-endian float32 files.
"""
import os
import sys

import numpy as np

F32 = np.float32


def derived(cfg):
    # hop and window length are rounded from seconds in single precision
    hop = int(F32(F32(cfg["sample_rate"]) * F32(cfg["window_stride"])) + F32(0.5))
    win = int(F32(F32(cfg["sample_rate"]) * F32(cfg["window_size"])) + F32(0.5))
    return hop, win


def hann(win, periodic):
    d = win if periodic else win - 1
    i = np.arange(win, dtype=np.float64)
    return 0.5 * (1.0 - np.cos(2.0 * np.pi * i / d))


def mel_filterbank(cfg):
    sr, n_fft, n_mels = cfg["sample_rate"], cfg["n_fft"], cfg["n_mels"]
    f_min = cfg["f_min"]
    f_max = cfg["f_max"] if cfg["f_max"] > 0 else sr / 2.0
    to_mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    to_hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    points = to_mel(f_min) + np.arange(n_mels + 2) * (to_mel(f_max) - to_mel(f_min)) / (n_mels + 1)
    edges = to_hz(points)
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    basis = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        rising = (freqs - lo) / (c - lo + 1e-12)
        falling = (hi - freqs) / (hi - c + 1e-12)
        w = np.where((lo <= freqs) & (freqs <= c), rising, np.where((c <= freqs) & (freqs <= hi), falling, 0.0))
        basis[m] = np.maximum(w, 0.0)
    return basis


def log_mel(x, cfg, center, normalize):
    n_fft = cfg["n_fft"]
    hop, win = derived(cfg)
    x = x.astype(np.float64)
    a = float(F32(cfg["preemph"]))
    if a != 0.0 and len(x) > 1:
        x = np.concatenate([x[:1], x[1:] - a * x[:-1]])
    front = n_fft // 2 if center else 0
    padded = np.concatenate([np.zeros(front), x, np.zeros(n_fft // 2)])
    if len(padded) < n_fft:
        return np.zeros((0, cfg["n_mels"]))
    n_frames = (len(padded) - n_fft) // hop + 1
    window = np.zeros(n_fft)
    offset = (n_fft - win) // 2 if cfg["center_window"] else 0
    window[offset:offset + win] = hann(win, cfg["hann_periodic"])
    idx = np.arange(n_fft)[None, :] + hop * np.arange(n_frames)[:, None]
    frames = padded[idx] * window[None, :]
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    feats = np.log(power @ mel_filterbank(cfg).T + float(F32(cfg["log_guard"])))
    valid = min(n_frames, len(x) // hop)
    if cfg["mask_invalid_frames"] and valid < n_frames:
        feats[valid:] = 0.0
    if normalize and cfg["normalize"]:
        out = np.zeros_like(feats)
        if valid >= 1:
            head = feats[:valid]
            mean = head.mean(axis=0)
            dev2 = ((head - mean) ** 2).sum(axis=0)
            var = dev2 / (valid - 1) if valid > 1 else dev2
            out[:valid] = (head - mean) / (np.sqrt(var) + 1e-5)
        feats = out
    return feats


DEFAULTS = dict(sample_rate=16000, n_fft=512, n_mels=80, window_size=0.025, window_stride=0.01, preemph=0.97,
                normalize=True, log_guard=2.0 ** -24, f_min=0.0, f_max=0.0, center_window=False,
                hann_periodic=True, mask_invalid_frames=False)

FIELDS = ["sample_rate", "n_fft", "n_mels", "window_size", "window_stride", "preemph", "normalize", "f_min",
          "f_max", "center_window", "hann_periodic", "mask_invalid_frames"]


def cases():
    rng = np.random.default_rng(20261216)
    floor = lambda n: 1e-3 * rng.standard_normal(n)  # a microphone's noise floor
    sr = 16000
    t = np.arange(sr) / sr
    yield "sine_440", dict(), True, True, 0.5 * np.sin(2 * np.pi * 440 * t) + floor(sr)
    n = 4800
    yield "white_noise", dict(), True, False, 0.3 * rng.standard_normal(n)
    t = np.arange(11200) / sr
    chirp = 0.7 * np.sin(2 * np.pi * (100 * t + (7000 - 100) / (2 * t[-1]) * t ** 2)) + floor(len(t))
    yield "chirp_uncentred", dict(center_window=True, hann_periodic=False, n_mels=128, preemph=0.0), False, False, chirp
    sr8 = 8000
    t = np.arange(6000) / sr8
    voice = sum(np.sin(2 * np.pi * 150 * h * t) / h for h in range(1, 12)) * (0.5 + 0.5 * np.sin(2 * np.pi * 3 * t))
    yield "voiced_8k", dict(sample_rate=sr8, n_fft=256, n_mels=40, f_min=20.0, f_max=3800.0,
                            mask_invalid_frames=True), True, True, 0.2 * voice + floor(len(t))
    burst = np.concatenate([np.zeros(3000), 0.8 * rng.standard_normal(2000), np.zeros(2333)]) + floor(7333)
    yield "burst_odd_length", dict(window_size=0.032, window_stride=0.016, preemph=0.5), True, True, burst


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for name, overrides, center, normalize, signal in cases():
        cfg = dict(DEFAULTS, **overrides)
        x = signal.astype("<f4")
        feats = log_mel(x, cfg, center, normalize)
        x.tofile(os.path.join(out_dir, name + ".signal.f32"))
        feats.astype("<f4").tofile(os.path.join(out_dir, name + ".mel.f32"))
        values = [repr(float(cfg[f])) if isinstance(cfg[f], float) else str(int(cfg[f])) for f in FIELDS]
        lines.append(" ".join([name] + values + [str(int(center)), str(int(normalize)), str(len(x)),
                                                 str(feats.shape[0])]))
    with open(os.path.join(out_dir, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
