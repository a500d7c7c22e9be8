"""Writes the FastConformer encoder, as the engine defines it (offline,
symmetric padding, batch-norm convolution module, biases, x-scaling), as
ONNX graphs with the very weights of a GGUF file, for a peer benchmark in
ONNX Runtime.

usage: encoder_onnx.py MODEL.gguf OUT_DIR CONFIG_JSON
CONFIG_JSON: {"d_model", "n_layers", "n_heads", "kernel", "factor",
"feat_in", "mel_frames"}, optionally "causal": true (the cache-aware
encoder's causal subsampling and convolution padding; attention stays full,
which costs the same) and "fp32_only": true (no int8 graphs). Writes OUT_DIR/encoder_fp32.onnx,
OUT_DIR/encoder_int8.onnx and OUT_DIR/encoder_int8_channel.onnx (weights of
every matrix product quantised to int8 per tensor, or per output channel,
activations quantised at run time: the two forms ONNX Runtime's dynamic
quantisation produces), each with its weights in a side file; a graph
already in OUT_DIR is kept. The input "features" is (1, mel_frames,
feat_in), the output "encoded" (1, frames, d_model).
"""
import json
import os
import struct
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from arguments import ArgumentParser  # noqa: E402 (the tools' shared command line)

GGML_F32, GGML_F16 = 0, 1


def read_gguf(path):
    data = Path(path).read_bytes()
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return values[0] if len(values) == 1 else values

    def string():
        nonlocal pos
        n = take("Q")
        s = data[pos : pos + n].decode()
        pos += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(kind):
        if kind == 8:
            return string()
        if kind == 9:
            inner, n = take("I"), take("Q")
            return [value(inner) for _ in range(n)]
        return take(scalar[kind])

    assert data[:4] == b"GGUF", "not a GGUF file"
    pos = 4
    _version, n_tensors, n_kv = take("I"), take("Q"), take("Q")
    meta = {}
    for _ in range(n_kv):
        key = string()
        meta[key] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        dims = [take("Q") for _ in range(take("I"))]
        infos.append((name, dims, take("I"), take("Q")))
    align = meta.get("general.alignment", 32)
    start = (pos + align - 1) // align * align
    tensors = {}
    for name, dims, kind, offset in infos:
        count = int(np.prod(dims))
        dtype = {GGML_F32: np.float32, GGML_F16: np.float16}.get(kind)
        if dtype is None:
            if name.startswith("encoder."):
                raise SystemExit(f"{name}: ggml type {kind} is not supported here")
            continue  # a transducer's other tensors are not part of the graph
        array = np.frombuffer(data, dtype=dtype, count=count, offset=start + offset)
        tensors[name] = array.reshape(tuple(reversed(dims)))  # converted to float32 when used
    return tensors


class Graph:
    # quantize: None, "tensor" or "channel"
    def __init__(self, weights, quantize):
        self.w = weights
        self.quantize = quantize
        self.nodes, self.inits = [], []
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, array, base="c"):
        n = self.name(base)
        if array.dtype == np.float16:
            array = array.astype(np.float32)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), n))
        return n

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def linear(self, p, x, bias=True):
        weight = self.w[p + ".weight"]
        weight = weight.reshape(-1, weight.shape[-1]).T.astype(np.float32)  # (in, out)
        if self.quantize:
            # One scale for the matrix, or one per output column.
            per_channel = self.quantize == "channel"
            amax = np.abs(weight).max(axis=0) if per_channel else np.float32(np.abs(weight).max())
            scale = np.maximum(amax / 127.0, 1e-12).astype(np.float32)
            q = np.clip(np.round(weight / scale), -127, 127).astype(np.int8)
            zero = np.zeros(weight.shape[1], np.int8) if per_channel else np.int8(0)
            xq, xs, xz = [self.name("dq") for _ in range(3)]
            self.nodes.append(helper.make_node("DynamicQuantizeLinear", [x], [xq, xs, xz]))
            y = self.op("MatMulInteger", [xq, self.const(q, "wq"), xz, self.const(zero, "wz")])
            y = self.op("Cast", [y], to=TensorProto.FLOAT)
            y = self.op("Mul", [y, self.op("Mul", [xs, self.const(scale, "ws")])])
        else:
            y = self.op("MatMul", [x, self.const(weight.astype(np.float32), "w")])
        if bias and p + ".bias" in self.w:
            y = self.op("Add", [y, self.const(self.w[p + ".bias"].reshape(-1), "b")])
        return y

    def layer_norm(self, p, x):
        return self.op("LayerNormalization", [x, self.const(self.w[p + ".weight"].reshape(-1)),
                                              self.const(self.w[p + ".bias"].reshape(-1))], axis=-1, epsilon=1e-5)

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def reshape(self, x, shape):
        return self.op("Reshape", [x, self.const(np.array(shape, dtype=np.int64), "shape")])


def build(weights, cfg, quantize):
    g = Graph(weights, quantize)
    d, h, k = cfg["d_model"], cfg["n_heads"], cfg["kernel"]
    dk = d // h
    stages = int(np.log2(cfg["factor"]))
    causal = bool(cfg.get("causal", False))
    # Front: (1, T, F) as an image (1, 1, T, F).
    x = g.reshape("features", [1, 1, cfg["mel_frames"], cfg["feat_in"]])
    pre = "encoder.pre_encode.conv."
    # Causal: kernel - 1 rows before, stride - 1 after, in time and frequency.
    pads = lambda pad: [2, 2, 1, 1] if causal and pad else [pad] * 4
    conv = lambda x, i, stride, pad, group: g.op(
        "Conv", [x, g.const(weights[f"{pre}{i}.weight"]), g.const(weights[f"{pre}{i}.bias"].reshape(-1))],
        strides=[stride, stride], pads=pads(pad), group=group)
    channels = weights[pre + "0.weight"].shape[0]
    x = g.op("Relu", [conv(x, 0, 2, 1, 1)])
    T, F = cfg["mel_frames"], cfg["feat_in"]
    half = (lambda n: n // 2 + 1) if causal else (lambda n: (n + 1) // 2)
    T, F = half(T), half(F)
    for s in range(1, stages):
        i = 3 * s - 1
        x = g.op("Relu", [conv(conv(x, i, 2, 1, channels), i + 1, 1, 0, 1)])
        T, F = half(T), half(F)
    x = g.reshape(g.op("Transpose", [x], perm=[0, 2, 1, 3]), [T, channels * F])
    x = g.op("Mul", [g.linear("encoder.pre_encode.out", x), g.const(np.float32(np.sqrt(d)))])

    pe = weights["encoder.pos_enc.pe"]
    max_len = (pe.shape[0] + 1) // 2
    window = g.const(pe[max_len - T : max_len + T - 1].astype(np.float32), "pe")  # positions T-1 .. -(T-1)
    # Relative shift as a gather: score (i, j) reads window row T - 1 - i + j.
    shift = np.broadcast_to(T - 1 - np.arange(T)[:, None] + np.arange(T)[None, :], (h, T, T)).astype(np.int64)
    shift = g.const(np.ascontiguousarray(shift), "shift")
    heads = lambda y, n: g.op("Transpose", [g.reshape(y, [n, h, dk])], perm=[1, 0, 2])  # (h, n, dk)

    for layer in range(cfg["n_layers"]):
        p = f"encoder.layers.{layer}"
        ff = lambda name, y: g.linear(f"{p}.{name}.linear2", g.silu(g.linear(f"{p}.{name}.linear1", y)))
        r1 = g.op("Add", [x, g.op("Mul", [ff("feed_forward1", g.layer_norm(p + ".norm_feed_forward1", x)),
                                         g.const(np.float32(0.5))])])
        a = p + ".self_attn"
        n = g.layer_norm(p + ".norm_self_att", r1)
        q = heads(g.linear(a + ".linear_q", n), T)
        kk = heads(g.linear(a + ".linear_k", n), T)
        v = heads(g.linear(a + ".linear_v", n), T)
        pos = heads(g.linear(a + ".linear_pos", window, bias=False), 2 * T - 1)
        u_bias = g.const(weights[a + ".pos_bias_u"].reshape(h, 1, dk))
        v_bias = g.const(weights[a + ".pos_bias_v"].reshape(h, 1, dk))
        ac = g.op("MatMul", [g.op("Add", [q, u_bias]), g.op("Transpose", [kk], perm=[0, 2, 1])])
        bd = g.op("MatMul", [g.op("Add", [q, v_bias]), g.op("Transpose", [pos], perm=[0, 2, 1])])
        bd = g.op("GatherElements", [bd, shift], axis=2)
        scores = g.op("Mul", [g.op("Add", [ac, bd]), g.const(np.float32(1.0 / np.sqrt(dk)))])
        o = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])
        o = g.reshape(g.op("Transpose", [o], perm=[1, 0, 2]), [T, d])
        r2 = g.op("Add", [r1, g.linear(a + ".linear_out", o)])

        c = p + ".conv"
        y = g.linear(c + ".pointwise_conv1", g.layer_norm(p + ".norm_conv", r2))
        left = g.op("Slice", [y, g.const(np.array([0], np.int64)), g.const(np.array([d], np.int64)),
                               g.const(np.array([1], np.int64))])
        gate = g.op("Slice", [y, g.const(np.array([d], np.int64)), g.const(np.array([2 * d], np.int64)),
                               g.const(np.array([1], np.int64))])
        y = g.op("Mul", [left, g.op("Sigmoid", [gate])])  # (T, d)
        y = g.reshape(g.op("Transpose", [y], perm=[1, 0]), [1, d, T])
        dw = [y, g.const(weights[c + ".depthwise_conv.weight"].reshape(d, 1, k))]
        if c + ".depthwise_conv.bias" in weights:
            dw.append(g.const(weights[c + ".depthwise_conv.bias"].reshape(-1)))
        y = g.op("Conv", dw, group=d, pads=[k - 1, 0] if causal else [(k - 1) // 2, (k - 1) // 2])
        bn = lambda n: g.const(weights[f"{c}.batch_norm.{n}"].reshape(-1))
        y = g.op("BatchNormalization", [y, bn("weight"), bn("bias"), bn("running_mean"), bn("running_var")],
                 epsilon=1e-5)
        y = g.reshape(g.op("Transpose", [g.silu(y)], perm=[0, 2, 1]), [T, d])
        r3 = g.op("Add", [r2, g.linear(c + ".pointwise_conv2", y)])
        r4 = g.op("Add", [r3, g.op("Mul", [ff("feed_forward2", g.layer_norm(p + ".norm_feed_forward2", r3)),
                                          g.const(np.float32(0.5))])])
        x = g.layer_norm(p + ".norm_out", r4)

    g.nodes.append(helper.make_node("Reshape", [x, g.const(np.array([1, T, d], np.int64), "shape")], ["encoded"]))
    graph = helper.make_graph(
        g.nodes, "fastconformer",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, cfg["mel_frames"], cfg["feat_in"]])],
        [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, T, d])], g.inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def main():
    parser = ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model", metavar="MODEL.gguf", help="the engine's encoder weights")
    parser.add_argument("out_dir", metavar="OUT_DIR", type=Path, help="where the graphs are written")
    parser.add_argument("config", metavar="CONFIG_JSON", type=json.loads, help="the encoder's shape (see above)")
    args = parser.parse_args()
    model_path, out_dir, cfg = args.model, args.out_dir, args.config
    weights = read_gguf(model_path)
    out_dir.mkdir(parents=True, exist_ok=True)
    graphs = [(None, "encoder_fp32")]
    if not cfg.get("fp32_only"):
        graphs += [("tensor", "encoder_int8"), ("channel", "encoder_int8_channel")]
    for quantize, name in graphs:
        if (out_dir / f"{name}.onnx").exists():
            continue
        model = build(weights, cfg, quantize)
        # Written aside and renamed last, so an interrupted run leaves no
        # graph under the name (its side file is written again).
        partial = out_dir / f"{name}.onnx.partial"
        onnx.save_model(model, str(partial), save_as_external_data=True, all_tensors_to_one_file=True,
                        location=f"{name}.onnx.data", size_threshold=1024)
        os.replace(partial, out_dir / f"{name}.onnx")


if __name__ == "__main__":
    main()
