"""Writes a tiny Parakeet-style ONNX bundle whose decoding a test scripts exactly.

Usage: make_tiny_parakeet.py OUT_DIR SCRIPT.json [--fault NAME]

The three networks keep the names, inputs and outputs of a real bundle, but
compute nothing learned:
- nemo128.onnx: "waveforms" [B, N] -> "features" [B, 1, T], the mean of each
  1,280-sample frame (0.08 s, one encoder frame), and "features_lens" = N / 1280.
- encoder-model.int8.onnx: "audio_signal", "length" -> "outputs" [B, 2, T]
  whose channel 0 holds the frame index and channel 1 the feature, and
  "encoded_lengths" = "length".
- decoder_joint-model.int8.onnx: the scores are one row of a constant table,
  picked by (frame, previous token, emissions so far); the emission count is
  carried in the states ("output_states_1" = "input_states_1" + 1), so a wrong
  previous token, a state not replaced or a state leaking into the next take
  all land on rows that say blank. A frame past the table fails the run.

SCRIPT.json:
  {"vocab": ["<unk>", "\u2581hello", ..., "<blk>"],   token texts by id
   "frames": 40,                                      rows of the table
   "extra_scores": 0,                                 scores after the vocabulary (TDT durations), each 50.0
   "rules": [{"frame": 3, "prev": -1, "count": -1, "scores": {"1": 10.0}}]}
  A rule sets scores on every row it matches (-1 matches any); a row no rule
  sets scores the blank highest.

Faults (one network changed to show one failure):
  no_int8            the networks without the ".int8" names
  missing_output     the decoder-joint lacks "output_states_2"
  state_not_tensor   "input_states_1" is a sequence of tensors
  state_two_dims     "input_states_1" is declared with two dimensions
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from arguments import ArgumentParser  # noqa: E402 (the tools' shared command line)

FRAME = 1280
MAX_COUNT = 16
STATE = [2, "S", 4]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def preprocessor(path):
    nodes = [
        helper.make_node("Shape", ["waveforms"], ["shape"]),
        helper.make_node("Gather", ["shape", "one"], ["n"]),
        helper.make_node("Div", ["n", "frame"], ["t"]),
        helper.make_node("Mul", ["t", "frame"], ["kept"]),
        helper.make_node("Slice", ["waveforms", "zero", "kept", "one"], ["whole"]),
        helper.make_node("Concat", ["zero_b", "minus_one", "frame"], ["frames_shape"], axis=0),
        helper.make_node("Reshape", ["whole", "frames_shape"], ["framed"]),
        helper.make_node("ReduceMean", ["framed"], ["means"], axes=[2], keepdims=0),
        helper.make_node("Unsqueeze", ["means", "one"], ["features"]),
        helper.make_node("Div", ["waveforms_lens", "frame"], ["features_lens"]),
    ]
    graph = helper.make_graph(
        nodes, "preprocessor",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["B", "N"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["B", 1, "T"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["B"])],
        initializer=[const("one", np.array([1], np.int64)), const("zero", np.array([0], np.int64)),
                     const("zero_b", np.array([0], np.int64)), const("minus_one", np.array([-1], np.int64)),
                     const("frame", np.array([FRAME], np.int64))])
    save(graph, path)


def encoder(path):
    nodes = [
        helper.make_node("Shape", ["audio_signal"], ["shape"]),
        helper.make_node("Gather", ["shape", "two"], ["t"]),
        helper.make_node("Squeeze", ["t"], ["t_scalar"]),
        helper.make_node("Range", ["zero", "t_scalar", "step"], ["index"]),
        helper.make_node("Cast", ["index"], ["index_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["index_f", "row"], ["index_row"]),
        helper.make_node("Mul", ["audio_signal", "zero_f"], ["zeros"]),
        helper.make_node("Add", ["zeros", "index_row"], ["index_b"]),
        helper.make_node("Concat", ["index_b", "audio_signal"], ["outputs"], axis=1),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", 1, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 2, "T"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])],
        initializer=[const("two", np.array([2], np.int64)), const("zero", np.array(0, np.int64)),
                     const("step", np.array(1, np.int64)), const("row", np.array([1, 1, -1], np.int64)),
                     const("zero_f", np.array(0.0, np.float32))])
    save(graph, path)


def table(script):
    vocab = script["vocab"]
    v = len(vocab)
    blank = vocab.index("<blk>")
    frames = script["frames"]
    extra = script.get("extra_scores", 0)
    rows = np.zeros((frames, v, MAX_COUNT, v + extra), np.float32)
    rows[:, :, :, blank] = 1.0
    rows[:, :, :, v:] = 50.0
    for rule in script["rules"]:
        f = slice(None) if rule.get("frame", -1) < 0 else rule["frame"]
        p = slice(None) if rule.get("prev", -1) < 0 else rule["prev"]
        c = slice(None) if rule.get("count", -1) < 0 else rule["count"]
        for token, score in rule["scores"].items():
            rows[f, p, c, int(token)] = score
    return rows.reshape(frames * v * MAX_COUNT, v + extra), v


def decoder_joint(path, script, fault):
    rows, v = table(script)
    width = rows.shape[1]
    state_1 = "input_states_1"
    nodes = []
    if fault == "state_not_tensor":
        nodes.append(helper.make_node("SequenceAt", ["input_states_1", "zero_i"], ["state_1_tensor"]))
        state_1 = "state_1_tensor"
    nodes += [
        helper.make_node("Reshape", ["encoder_outputs", "flat"], ["enc_flat"]),
        helper.make_node("Slice", ["enc_flat", "zero", "one", "zero"], ["frame_f"]),
        helper.make_node("Cast", ["frame_f"], ["frame"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["targets", "flat"], ["prev_i32"]),
        helper.make_node("Cast", ["prev_i32"], ["prev"], to=TensorProto.INT64),
        helper.make_node("Reshape", [state_1, "flat"], ["state_flat"]),
        helper.make_node("Slice", ["state_flat", "zero", "one", "zero"], ["count_f"]),
        helper.make_node("Cast", ["count_f"], ["count_raw"], to=TensorProto.INT64),
        helper.make_node("Min", ["count_raw", "last_count"], ["count"]),
        helper.make_node("Mul", ["frame", "frame_stride"], ["frame_off"]),
        helper.make_node("Mul", ["prev", "prev_stride"], ["prev_off"]),
        helper.make_node("Add", ["frame_off", "prev_off"], ["partial"]),
        helper.make_node("Add", ["partial", "count"], ["index"]),
        helper.make_node("Gather", ["table", "index"], ["row"], axis=0),
        helper.make_node("Reshape", ["row", "scores_shape"], ["outputs"]),
        helper.make_node("Add", [state_1, "one_f"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"],
                         ["output_states_x" if fault == "missing_output" else "output_states_2"]),
    ]
    if fault == "state_not_tensor":
        state_1_info = helper.make_tensor_sequence_value_info("input_states_1", TensorProto.FLOAT, STATE)
    elif fault == "state_two_dims":
        state_1_info = helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, 4])
    else:
        state_1_info = helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, STATE)
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, width]),
               helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, STATE),
               helper.make_tensor_value_info(
                   "output_states_x" if fault == "missing_output" else "output_states_2", TensorProto.FLOAT, STATE)]
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, 2, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         state_1_info,
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, STATE)],
        outputs,
        initializer=[const("table", rows), const("flat", np.array([-1], np.int64)),
                     const("zero", np.array([0], np.int64)), const("one", np.array([1], np.int64)),
                     const("zero_i", np.array(0, np.int64)),
                     const("last_count", np.array([MAX_COUNT - 1], np.int64)),
                     const("frame_stride", np.array([v * MAX_COUNT], np.int64)),
                     const("prev_stride", np.array([MAX_COUNT], np.int64)),
                     const("scores_shape", np.array([1, 1, 1, width], np.int64)),
                     const("one_f", np.array(1.0, np.float32))])
    save(graph, path)


def main():
    parser = ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", metavar="OUT_DIR", help="the bundle's folder")
    parser.add_argument("script", metavar="SCRIPT.json", help="what the decoding is to answer")
    parser.add_argument("--fault", metavar="NAME", help="a bundle damaged in the named way, for a test")
    args = parser.parse_args()
    out, script_path, fault = args.out, args.script, args.fault
    with open(script_path, encoding="utf-8") as f:
        script = json.load(f)
    os.makedirs(out, exist_ok=True)
    suffix = ".onnx" if fault == "no_int8" else ".int8.onnx"
    preprocessor(os.path.join(out, "nemo128.onnx"))
    encoder(os.path.join(out, "encoder-model" + suffix))
    decoder_joint(os.path.join(out, "decoder_joint-model" + suffix), script, fault)
    with open(os.path.join(out, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, text in enumerate(script["vocab"]):
            f.write(f"{text} {i}\n")


if __name__ == "__main__":
    main()
