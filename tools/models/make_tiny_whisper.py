"""Writes a tiny Whisper model with seeded random weights in whisper.cpp's file format.

Usage: make_tiny_whisper.py OUT.bin

The model transcribes nothing meaningful; it exists so tests can drive the
real whisper.cpp code paths (loading, mel, encoder, decoder, sampling)
without downloading real weights. Dimensions are the smallest whisper.cpp
accepts: the English vocabulary size is fixed by its special-token ids.
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from arguments import ArgumentParser  # noqa: E402 (the tools' shared command line)

GGML_FILE_MAGIC = 0x67676D6C
N_VOCAB = 51864  # English-only: special tokens start at 50256
N_AUDIO_CTX = 1500  # 30 s of mel frames after the stride-2 convolution
N_TEXT_CTX = 64
N_STATE = 32
N_HEAD = 2
N_LAYER = 1
N_MELS = 80
N_FFT = 201
FTYPE_F32 = 0

rng = np.random.default_rng(20261216)


def tensor(out, name, shape, scale=0.05):
    """shape is ggml order: ne[0] (fastest) first."""
    data = (rng.standard_normal(int(np.prod(shape))) * scale).astype("<f4")
    encoded = name.encode()
    out.write(struct.pack("<iii", len(shape), len(encoded), 0))
    out.write(struct.pack("<" + "i" * len(shape), *shape))
    out.write(encoded)
    out.write(data.tobytes())


def ones(out, name, n):
    encoded = name.encode()
    out.write(struct.pack("<iii", 1, len(encoded), 0))
    out.write(struct.pack("<i", n))
    out.write(encoded)
    out.write(np.ones(n, dtype="<f4").tobytes())


def block(out, prefix, cross=False):
    for ln in ("attn_ln", "mlp_ln") + (("cross_attn_ln",) if cross else ()):
        ones(out, f"{prefix}.{ln}.weight", N_STATE)
        tensor(out, f"{prefix}.{ln}.bias", [N_STATE])
    for attn in ("attn",) + (("cross_attn",) if cross else ()):
        for part in ("query", "key", "value", "out"):
            tensor(out, f"{prefix}.{attn}.{part}.weight", [N_STATE, N_STATE])
            if part != "key":
                tensor(out, f"{prefix}.{attn}.{part}.bias", [N_STATE])
    tensor(out, f"{prefix}.mlp.0.weight", [N_STATE, 4 * N_STATE])
    tensor(out, f"{prefix}.mlp.0.bias", [4 * N_STATE])
    tensor(out, f"{prefix}.mlp.2.weight", [4 * N_STATE, N_STATE])
    tensor(out, f"{prefix}.mlp.2.bias", [N_STATE])


def main(path):
    with open(path, "wb") as out:
        out.write(struct.pack("<I", GGML_FILE_MAGIC))
        out.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER,
                              N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER, N_MELS, FTYPE_F32))
        out.write(struct.pack("<ii", N_MELS, N_FFT))
        out.write(np.abs(rng.standard_normal(N_MELS * N_FFT) * 0.01).astype("<f4").tobytes())
        # Ordinary tokens; whisper.cpp names the special tokens above them
        # itself. Its logit filters look up " " by text, so printable ASCII
        # characters are tokens of their own.
        out.write(struct.pack("<i", 50256))
        for i in range(50256):
            word = (chr(i) if 32 <= i < 127 else f"w{i}").encode()
            out.write(struct.pack("<I", len(word)))
            out.write(word)

        tensor(out, "encoder.positional_embedding", [N_STATE, N_AUDIO_CTX])
        tensor(out, "encoder.conv1.weight", [3, N_MELS, N_STATE])
        tensor(out, "encoder.conv1.bias", [1, N_STATE])
        tensor(out, "encoder.conv2.weight", [3, N_STATE, N_STATE])
        tensor(out, "encoder.conv2.bias", [1, N_STATE])
        ones(out, "encoder.ln_post.weight", N_STATE)
        tensor(out, "encoder.ln_post.bias", [N_STATE])
        for i in range(N_LAYER):
            block(out, f"encoder.blocks.{i}")

        tensor(out, "decoder.positional_embedding", [N_STATE, N_TEXT_CTX])
        tensor(out, "decoder.token_embedding.weight", [N_STATE, N_VOCAB])
        ones(out, "decoder.ln.weight", N_STATE)
        tensor(out, "decoder.ln.bias", [N_STATE])
        for i in range(N_LAYER):
            block(out, f"decoder.blocks.{i}", cross=True)


if __name__ == "__main__":
    parser = ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", metavar="OUT.bin", help="the model file to write")
    main(parser.parse_args().out)
