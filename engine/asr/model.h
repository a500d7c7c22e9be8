/*
 * Declares the objects that hold a loaded speech model and run it. A base class keeps what both
 * kinds share (file loader, encoder and mel settings, vocabulary, tokenizer, mel front end), and
 * two subclasses add their own modules, sessions and batchers. AsrModel::load returns the base
 * type, so callers ask head_kind() before using a subclass interface. A CTC model goes from
 * samples or mel frames to per-frame results in one call. A transducer model first encodes, by the
 * cache-aware or the offline path, and then decodes step by step, each stream keeping its
 * predictor state in a numbered slot of the shared decoder session.
 */
#pragma once

// Speech models: one GGUF file read into an AsrModel, either a CtcModel
// (encoder and CTC head in one graph) or an RnntModel (encoder with the
// joint's encoder projection, plus the prediction and joint networks run
// step by step for many streams through the decoder batchers).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "asr/batching.h"
#include "asr/decoder/ctc_head.h"
#include "asr/decoder/decoder.h"
#include "asr/decoder/rnnt_engine.h"
#include "asr/decoder/rnnt_modules.h"
#include "asr/encoder/cache_aware_encoder.h"
#include "asr/encoder/encoder_config.h"
#include "asr/encoder/fastconformer.h"
#include "asr/features/fe.h"
#include "asr/recognition_records.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/session.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace tessaro::asr {

// Rnnt and Tdt are served by the same class: RnntModel answers Tdt when its configuration lists
// durations and Rnnt when that list is empty.
enum class HeadKind : int32_t { Ctc = 0, Rnnt = 1, Tdt = 2 };

class AsrModel {
public:
    // The parts handed to a model's constructor, with fields that mirror the protected ones of
    // AsrModel. It owns the loader through a unique_ptr, so it can be moved but not copied.
    struct Common {
        std::unique_ptr<ggml_runtime::GGUFLoader> loader;
        std::string arch;
        std::string name;
        EncoderConfig encoder;
        MelSpecConfig mel;
        std::vector<std::string> vocab;
    };
    // A named, non-owning pointer to one of the model's sessions. It stays valid no longer than
    // the model that handed it out.
    struct DiagSession {
        std::string name;
        ggml_runtime::Session* session = nullptr;
    };

    static std::unique_ptr<AsrModel> load(ggml_runtime::BackendManager& backend, const std::string& path,
                                          const BatchingConfig& batching);

    AsrModel(ggml_runtime::BackendManager& backend, Common&& common, const BatchingConfig& batching);
    // Defined out of line because SentencePieceProcessor is only forward-declared here, and the
    // unique_ptr in tokenizer_ needs the complete type to destroy it.
    virtual ~AsrModel();
    // Stream states and modules refer to each other and to the model by raw pointer, so a copied
    // model would leave them pointing at the wrong object.
    AsrModel(const AsrModel&) = delete;
    AsrModel& operator=(const AsrModel&) = delete;

    virtual HeadKind head_kind() const = 0;
    virtual const std::vector<std::string>& vocab() const { return vocab_; }
    virtual std::vector<DiagSession> diagnostic_sessions() const = 0;
    virtual bool has_prompt() const { return false; }
    // Answer for a model without language prompts. The same -1 is the default of
    // OfflineRequest::prompt_index, where it stands for no prompt chosen.
    virtual int prompt_index_for_lang(const std::string&) const { return -1; }
    virtual std::vector<std::string> prompt_languages() const { return {}; }

    // Installs the file's own filterbank ("preprocessor.fb") when it has one.
    void apply_model_mel_basis(MelSpectrogramExtractor& extractor);

    const std::string& arch() const { return arch_; }
    const std::string& name() const { return name_; }
    const EncoderConfig& encoder_config() const { return encoder_; }
    const MelSpecConfig& mel_config() const { return mel_; }
    MelSpectrogramExtractor& frontend() { return *frontend_; }
    bool has_tokenizer() const { return tokenizer_ != nullptr; }
    ggml_runtime::GGUFLoader& loader() { return *loader_; }
    ggml_runtime::BackendManager& backend() const { return backend_; }

protected:
    std::vector<int> tokenize(const std::string& text) const;

    // Held by reference, so the backend manager must outlive the model.
    ggml_runtime::BackendManager& backend_;
    // Base members are destroyed after those of the subclass, so the loader is still there while
    // the subclass's sessions and modules are torn down.
    std::unique_ptr<ggml_runtime::GGUFLoader> loader_;
    std::string arch_;
    std::string name_;
    EncoderConfig encoder_;
    MelSpecConfig mel_;
    std::vector<std::string> vocab_;
    // Null when the model has no tokenizer. has_tokenizer() tests for this, and so does
    // can_encode_phrases() in RnntModel.
    std::unique_ptr<sentencepiece::SentencePieceProcessor> tokenizer_;
    std::unique_ptr<MelSpectrogramExtractor> frontend_;
};

// Standard Base64: characters outside the alphabet are skipped and decoding
// stops at the first "=".
std::string decode_base64(const std::string& text);

class CtcModel : public AsrModel {
public:
    // Presents the encoder and the CTC head as a single module, so that one session can declare,
    // load and run both. The two pointers are not owned; CtcModel keeps the objects alive.
    class CTCEncoderClassifier : public ggml_runtime::Module {
    public:
        CTCEncoderClassifier(FastConformerEncoder* encoder, CtcHeadModule* head) : encoder(encoder), head(head) {}
        void define_tensors(ggml_runtime::Session* session) override;
        ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                            ggml_runtime::TensorContainer* graph) override;
        void set_data(ggml_runtime::Session* session) override;

        FastConformerEncoder* encoder;
        CtcHeadModule* head;
    };

    // What the requests of one batch have in common. execute() receives one key for its whole
    // list, so the frame count and the kind of output cannot vary inside a batch: {300, true} and
    // {300, false} are different keys.
    struct BatchKey {
        int frames = 0;
        bool greedy = false;
        bool operator==(const BatchKey&) const = default;
    };
    struct BatchRequest {
        std::vector<float> features;
    };
    // One type for both kinds of request: a float array described by frames and vocab for the full
    // output, and ids with probs for the greedy one.
    struct BatchResult {
        std::vector<float> logprobs;
        std::vector<int> ids;
        std::vector<float> probs;
        int frames = 0;
        int vocab = 0;
    };
    using CtcBatcher = MicroBatcher<BatchKey, BatchRequest, BatchResult>;

    CtcModel(ggml_runtime::BackendManager& backend, Common&& common, const BatchingConfig& batching);
    ~CtcModel() override;

    HeadKind head_kind() const override { return HeadKind::Ctc; }
    std::vector<DiagSession> diagnostic_sessions() const override;

    void infer_ctc(const float* samples, size_t n, std::vector<float>& out, int& frames, int& classes);
    void infer_ctc_from_mel(const float* mel, int frames_in, std::vector<float>& out, int& frames, int& classes);
    void infer_ctc_greedy(const float* samples, size_t n, std::vector<int>& ids, std::vector<float>& probs, int& frames);
    void infer_ctc_greedy_from_mel(const float* mel, int frames_in, std::vector<int>& ids, std::vector<float>& probs,
                                   int& frames);

    const CtcConfig& ctc_config() const { return ctc_config_; }
    BatchMetrics batch_metrics() const { return batcher_->metrics(); }
    BatchMetrics offline_frontend_batch_metrics() const { return offline_frontend_->batch_metrics(); }
    bool offline_frontend_uses_gpu() const { return offline_frontend_->has_gpu_path(); }

    std::vector<BatchResult> execute(const BatchKey& key, std::vector<BatchRequest>&& requests);

private:
    CtcConfig ctc_config_;
    // A second front end, separate from the inherited frontend_. The offline_frontend_* getters
    // above report on this one.
    std::unique_ptr<MelSpectrogramExtractor> offline_frontend_;
    // From here down the order of declaration matters. Members are destroyed from the bottom up:
    // first the batcher, then the session, then the classifier, and last the head and encoder that
    // the classifier points to. A new member belongs below everything it refers to.
    std::unique_ptr<FastConformerEncoder> encoder_module_;
    std::unique_ptr<CtcHeadModule> head_;
    std::unique_ptr<CTCEncoderClassifier> classifier_;
    std::unique_ptr<ggml_runtime::Session> session_;
    std::unique_ptr<CtcBatcher> batcher_;
};

// The CTC decoder of a model; a beam decoder (type 1) is not part of this engine.
std::unique_ptr<Decoder> make_ctc_decoder(const CtcModel& model, const DecoderConfig& config);

// Joins two interfaces: AsrModel for what the model is, and RnntEngine for the predict and joint
// calls, so a decoder can work with the engine side alone.
class RnntModel : public AsrModel, public RnntEngine {
public:
    // Only declared here, so ~RnntModel must be defined where the full type is known; the
    // unique_ptr in decoder_batchers_ could not be destroyed otherwise.
    class DecoderBatchers;

    // The part that follows the encoder layers. It is a module of its own so that it can be
    // combined with an encoder, as OfflineEncoderRoot does with a FastConformerEncoder. Both
    // pointers are borrowed from the model.
    class RnntEncoderTail : public ggml_runtime::Module {
    public:
        RnntEncoderTail(RnntJointModule* joint, PromptFusionModule* fusion) : joint(joint), prompt_fusion(fusion) {}
        void define_tensors(ggml_runtime::Session* session) override;
        ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                            ggml_runtime::TensorContainer* graph) override;
        void set_data(ggml_runtime::Session* session) override;

        RnntJointModule* joint;
        PromptFusionModule* prompt_fusion;
    };

    class OfflineEncoderRoot : public ggml_runtime::Module {
    public:
        OfflineEncoderRoot(FastConformerEncoder* encoder, RnntEncoderTail* tail) : encoder(encoder), tail(tail) {}
        void define_tensors(ggml_runtime::Session* session) override;
        ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                            ggml_runtime::TensorContainer* graph) override;
        void set_data(ggml_runtime::Session* session) override;

        FastConformerEncoder* encoder;
        RnntEncoderTail* tail;
    };

    // The prediction and joint networks as one module, together with state storage for slot_count
    // streams. The state lives in the session's tensors and not in the stream objects, which is
    // what lets steps of several streams share one graph run.
    class RnntDecoderStages : public ggml_runtime::Module {
    public:
        RnntDecoderStages(RnntPredictorModule* predictor, RnntJointModule* joint, int slot_count)
            : predictor(predictor), joint(joint), slot_count(slot_count) {}
        void define_tensors(ggml_runtime::Session* session) override;
        ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                            ggml_runtime::TensorContainer* graph) override;
        void set_data(ggml_runtime::Session* session) override;

        // Names of the state tensors, one for each pair of bank and layer. Slots are rows inside
        // these tensors, so the name does not depend on the slot. The bank is the same kind of
        // index that predict_rnnt takes.
        static std::string h_name(int bank, int layer);
        static std::string c_name(int bank, int layer);
        // What one stream's states take, in bytes: the rows define_tensors
        // declares for each slot.
        static double slot_bytes(const RnntConfig& cfg);
        static constexpr const char* kProjection = "rnnt.state.pred_projection";

        RnntPredictorModule* predictor;
        RnntJointModule* joint;
        int slot_count;
    };

    // One stream's hold on a slot: the state itself stays in the decoder session, and this object
    // carries just the slot number. The owner is a raw pointer, so the model must outlive the
    // stream states it made.
    class RnntDecoderState : public RnntStreamState {
    public:
        RnntDecoderState(RnntModel* owner, int slot, bool needs_zero) : owner(owner), slot(slot), needs_zero(needs_zero) {}
        ~RnntDecoderState() override;
        RnntModel* owner;
        int slot;
        // True while the slot may still hold values of an earlier stream and has to be cleared
        // before use. acquire_decoder_slot reports it through its reference parameter.
        bool needs_zero;
    };

    struct OfflineKey {
        int frames = 0;
        bool operator==(const OfflineKey&) const = default;
    };
    struct OfflineRequest {
        std::vector<float> features;
        int prompt_index = -1;
    };
    struct OfflineResult {
        std::vector<float> encoded;
        int frames = 0;
    };
    using OfflineEncoderBatcher = MicroBatcher<int, OfflineRequest, OfflineResult>;

    RnntModel(ggml_runtime::BackendManager& backend, Common&& common, const BatchingConfig& batching);
    ~RnntModel() override;

    // AsrModel
    HeadKind head_kind() const override { return rnnt_config_.durations.empty() ? HeadKind::Rnnt : HeadKind::Tdt; }
    const std::vector<std::string>& vocab() const override { return vocab_; }
    std::vector<DiagSession> diagnostic_sessions() const override;
    bool has_prompt() const override { return num_prompts_ > 0; }
    int prompt_index_for_lang(const std::string& lang) const override;
    std::vector<std::string> prompt_languages() const override;

    // RnntEngine
    const RnntConfig& rnnt_config() const override { return rnnt_config_; }
    // Decoders hold the result as the base type RnntStreamState and pass it back into the calls
    // below, where checked_state() recovers the concrete type.
    std::unique_ptr<RnntStreamState> make_rnnt_stream_state() override;
    // Used as a pair around a decode step. brackets_decode_steps() returns true so that callers
    // know this engine expects the pair.
    void begin_decode_step() override;
    void end_decode_step() override;
    bool brackets_decode_steps() const override { return true; }
    void predict_rnnt(RnntStreamState& state, int token, int bank) override;
    // The arguments bring encoder frames but no prediction output. That comes from the stream's
    // state, so a predict call for the same state has to go first.
    void joint_argmax(RnntStreamState& state, const float* frames, int width, int frame_count, int* labels,
                      const float* bias) override;
    // As joint_argmax, but the frames stay in a device tensor and are picked by position:
    // first_frame 8 with frame_count 4 means frames 8 to 11.
    void joint_argmax_device(RnntStreamState& state, const ggml_runtime::DeviceTensor& frames, int first_frame,
                             int width, int frame_count, int* labels, const float* bias) override;
    void predict_and_joint_rnnt_argmax_device(RnntStreamState& state, int token, int bank,
                                              const ggml_runtime::DeviceTensor& frames, int first_frame, int width,
                                              int frame_count, int* labels, const float* bias) override;
    void joint_tdt_argmax(RnntStreamState& state, const float* frames, int width, int frame_count, int* tokens,
                          int* durations) override;
    // Handles a single frame, so there is no frame count and each output pointer receives one
    // value.
    void predict_and_joint_tdt_argmax(RnntStreamState& state, int token, int bank, const float* frame, int width,
                                      int* token_out, int* duration_out) override;
    std::vector<int> encode_phrase(const std::string& text) const override;
    bool can_encode_phrases() const override { return has_tokenizer(); }

    // Slots of the predictor-state arena.
    int acquire_decoder_slot(bool& needs_zero);
    // Counterpart of acquire_decoder_slot. A slot that is not given back is lost to later streams,
    // which then wait up to slot_wait_ for another.
    void release_decoder_slot(int slot);
    void zero_decoder_slot(int slot);
    void zero_decoder_slots(std::vector<int> slots);
    // How long a stream waits for a free predictor-state slot (60 s).
    void set_slot_wait(std::chrono::milliseconds wait) { slot_wait_ = wait; }

    std::unique_ptr<Decoder> make_transducer_decoder(const DecoderConfig& config);

    // Streaming (cache-capable encoders only).
    CacheAwareEncoder::State make_cache_state();
    void reset_cache_state(CacheAwareEncoder::State& state);
    void set_cache_right_ctx(int right_ctx);
    // device_out is optional and has the type that joint_argmax_device reads, so encoder output
    // can reach the joint as a device tensor.
    void encode_cache_aware(CacheAwareEncoder::State& state, const float* mel, int frames, const float* mask,
                            int mask_len, std::vector<float>& out, int& out_frames, int prompt_index,
                            ggml_runtime::DeviceTensor* device_out = nullptr);

    // Offline.
    void ensure_offline_path();
    void infer_offline(const float* samples, size_t n, std::vector<float>& out, int& out_frames, int prompt_index);
    void infer_offline_from_mel(const float* mel, int frames, std::vector<float>& out, int& out_frames,
                                int prompt_index);

    BatchMetrics encoder_batch_metrics() const;
    BatchMetrics offline_encoder_batch_metrics() const;
    BatchMetrics offline_frontend_batch_metrics() const;
    bool offline_frontend_uses_gpu() const;
    BatchMetrics predictor_batch_metrics() const;
    BatchMetrics joint_batch_metrics() const;

    ggml_runtime::Session& decoder_session() { return *decoder_session_; }
    // A momentary value: other threads may begin or end steps before the caller looks at it.
    int active_decode_steps() const { return steps_in_flight_.load(); }
    int slot_count() const { return slot_count_; }
    const BatchingConfig& batching() const { return batching_; }
    DecoderBatchers& decoder_batchers() { return *decoder_batchers_; }

private:
    RnntDecoderState& checked_state(RnntStreamState& state, const char* operation);
    void release_cohort();
    // The batcher is keyed by a plain int, the frame count, so one value holds for the whole
    // batch. Prompt indices travel inside the requests and may differ within it.
    std::vector<OfflineResult> run_offline_batch(int frames, std::vector<OfflineRequest>&& requests);
    // The encoder settings of the offline path: no cache, and for a
    // cache-capable encoder its trained contexts as the offline ones.
    EncoderConfig offline_encoder_config() const;
    // The offline encoder's session over `root`, set up as the offline path
    // runs it, its weights not yet loaded.
    std::unique_ptr<ggml_runtime::Session> make_offline_session(ggml_runtime::Module* root);

    RnntConfig rnnt_config_;
    std::unique_ptr<RnntPredictorModule> predictor_;
    std::unique_ptr<RnntJointModule> joint_;
    // Zero means the model takes no prompt; has_prompt() tests exactly this.
    int num_prompts_ = 0;
    std::unordered_map<std::string, int> prompt_dictionary_;
    std::unique_ptr<PromptFusionModule> prompt_fusion_;
    std::unique_ptr<RnntEncoderTail> encoder_tail_;
    // The decoder side.
    std::unique_ptr<RnntDecoderStages> decoder_stages_;
    std::unique_ptr<ggml_runtime::Session> decoder_session_;
    int slot_count_ = 1;
    std::mutex slot_lock_;
    std::condition_variable slot_freed_;
    // Both vectors pack their flags as bits, so changing two different slots can touch the same
    // byte. Threads therefore need slot_lock_ even when each handles its own slot.
    std::vector<bool> slot_in_use_;
    std::vector<bool> slot_needs_zero_;
    std::chrono::milliseconds slot_wait_{60000};
    // Atomic so that active_decode_steps() can read it without taking a lock.
    std::atomic<int> steps_in_flight_{0};
    // The fields below, up to the deadline, describe one gathering of decode steps: arrivals
    // counted against a target, with a time limit. The limit uses the steady clock, so a change of
    // the system time does not stretch or cut the wait.
    std::mutex cohort_lock_;
    std::condition_variable cohort_cv_;
    uint64_t cohort_generation_ = 0;
    int cohort_arrivals_ = 0;
    int cohort_target_ = 0;
    std::chrono::steady_clock::time_point cohort_deadline_;
    // Declared after the decoder session and its modules, and so destroyed before them.
    std::unique_ptr<DecoderBatchers> decoder_batchers_;
    // The encoders.
    std::unique_ptr<CacheAwareEncoder> cache_encoder_;
    std::unique_ptr<MelSpectrogramExtractor> offline_frontend_;
    std::unique_ptr<FastConformerEncoder> offline_encoder_;
    std::unique_ptr<OfflineEncoderRoot> offline_root_;
    std::unique_ptr<ggml_runtime::Session> offline_session_;
    // Declared after the offline session, root and encoder for the same reason as
    // decoder_batchers_: it goes first on destruction.
    std::unique_ptr<OfflineEncoderBatcher> offline_batcher_;
    BatchingConfig batching_;
    std::mutex offline_lock_;
};

}  // namespace tessaro::asr
