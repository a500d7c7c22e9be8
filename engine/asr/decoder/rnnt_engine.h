#pragma once

// What the transducer greedy decoders need of a model: the head settings,
// the vocabulary, a per-stream predictor state with two banks, and the
// prediction and joint steps. The transducer model implements it; the
// defaults here are the plain compositions the interface promises.

#include <memory>
#include <string>
#include <vector>

#include "asr/decoder/rnnt_modules.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr {

class RnntStreamState {
public:
    virtual ~RnntStreamState() = default;
};

class RnntEngine {
public:
    virtual ~RnntEngine() = default;

    virtual const RnntConfig& rnnt_config() const = 0;
    virtual const std::vector<std::string>& vocab() const = 0;
    virtual std::unique_ptr<RnntStreamState> make_rnnt_stream_state() = 0;
    // Bracket one decoder step; engines that batch streams replace them.
    virtual void begin_decode_step() {}
    virtual void end_decode_step() {}
    virtual bool brackets_decode_steps() const { return false; }
    // Runs the prediction network on `label` from the state in `bank`; the
    // successor state goes to the other bank.
    virtual void predict_rnnt(RnntStreamState& state, int label, int bank) = 0;
    // Per frame, the argmax token of the joint with the current prediction;
    // `bias` (vocab_size values) is added to the logits when given.
    virtual void joint_argmax(RnntStreamState& state, const float* frames, int width, int frame_count, int* labels,
                              const float* bias) = 0;
    virtual void joint_argmax_device(RnntStreamState& state, const ggml_runtime::DeviceTensor& frames, int first_frame,
                                     int width, int frame_count, int* labels, const float* bias) = 0;
    virtual void predict_and_joint_rnnt_argmax_device(RnntStreamState& state, int label, int bank,
                                                      const ggml_runtime::DeviceTensor& frames, int first_frame,
                                                      int width, int frame_count, int* labels, const float* bias) {
        predict_rnnt(state, label, bank);
        joint_argmax_device(state, frames, first_frame, width, frame_count, labels, bias);
    }
    virtual void joint_tdt_argmax(RnntStreamState& state, const float* frames, int width, int frame_count, int* tokens,
                                  int* durations) = 0;
    virtual void predict_and_joint_tdt_argmax(RnntStreamState& state, int label, int bank, const float* frame,
                                              int width, int* token, int* duration) {
        predict_rnnt(state, label, bank);
        joint_tdt_argmax(state, frame, width, 1, token, duration);
    }
    // Token ids of a boost phrase; an engine without a tokenizer has none.
    virtual std::vector<int> encode_phrase(const std::string&) const { return {}; }
    virtual bool can_encode_phrases() const { return false; }
};

}  // namespace tessaro::asr
