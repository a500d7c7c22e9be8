#include "asr/model.h"

#include <sentencepiece_processor.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "runtime/ggml/logging.h"

namespace tessaro::asr {

using ggml_runtime::GGUFLoader;

namespace {

// Reads "TESSARO_STREAM_GPU_FE" once per process: a value starting with "0"
// keeps an unbatched streaming front-end off the GPU.
bool stream_gpu_frontend_allowed() {
    static const bool allowed = [] {
        const char* v = std::getenv("TESSARO_STREAM_GPU_FE");
        return v == nullptr || v[0] != '0';
    }();
    return allowed;
}

// Longest FFT of the front-end: 4 s at 16 kHz, beyond any speech model.
constexpr int32_t kMaxFft = 1 << 16;

// Widths, counts and ids used in sizes and indices: a stored value the
// arithmetic cannot survive is refused naming key, value and file.
int32_t count(const GGUFLoader& loader, const std::string& key, int32_t fallback, int32_t min_value = 1) {
    return loader.get_count(key, fallback, min_value);
}


}  // namespace

std::string decode_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count_bits = 0;
    for (const char ch : text) {
        if (ch == '=') break;
        const size_t v = alphabet.find(ch);
        if (v == std::string::npos) continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count_bits += 6;
        if (count_bits >= 8) {
            count_bits -= 8;
            out.push_back(static_cast<char>((bits >> count_bits) & 0xFF));
        }
    }
    return out;
}

// ---- loading ---------------------------------------------------------------------------

std::unique_ptr<AsrModel> AsrModel::load(ggml_runtime::BackendManager& backend, const std::string& path,
                                         const BatchingConfig& batching) {
    Common common;
    common.loader = std::make_unique<GGUFLoader>(path);
    GGUFLoader& l = *common.loader;

    const std::string architecture = l.get_string("general.architecture", "");
    HeadKind head = HeadKind::Ctc;
    std::string head_text = "ctc";
    if (architecture == "asr") {
        common.arch = "asr";
        head_text = l.get_string("asr.head_type", "ctc");
        if (head_text == "rnnt")
            head = HeadKind::Rnnt;
        else if (head_text == "tdt")
            head = HeadKind::Tdt;
        else if (head_text != "ctc")
            throw std::runtime_error("Unknown asr.head_type='" + head_text + "'");
        common.name = l.get_string("general.name", "asr");
    } else if (architecture == "parakeet-ctc" || architecture.empty()) {
        common.arch = "parakeet-ctc";
        common.name = "parakeet-ctc-1.1b";
    } else if (architecture == "nemo") {
        throw std::runtime_error(
            "Legacy RNNT GGUF detected. Re-export via convert_model to produce the supported conv-weight layout + "
            "asr.* metadata namespace.");
    } else {
        throw std::runtime_error("Unknown general.architecture='" + architecture +
                                 "'. Supported: 'asr' (preferred), 'parakeet-ctc'.");
    }

    const std::string p = common.arch + ".";
    EncoderConfig& e = common.encoder;
    e.d_model = count(l, p + "encoder.d_model", 1024);
    e.n_layers = count(l, p + "encoder.n_layers", 42);
    e.n_heads = count(l, p + "encoder.n_heads", 8);
    e.d_ff = count(l, p + "encoder.d_ff", 4096);
    e.conv_kernel_size = count(l, p + "encoder.conv_kernel_size", 9);
    e.subsampling_factor = count(l, p + "encoder.subsampling_factor", 8);
    e.subsampling_conv_channels = count(l, p + "encoder.subsampling_conv_channels", 256);
    e.feat_in = count(l, p + "encoder.feat_in", 80);
    e.pos_emb_max_len = count(l, p + "encoder.pos_emb_max_len", 5000);
    e.xscaling = l.get_bool(p + "encoder.xscaling", true);
    e.use_bias = l.get_bool(p + "encoder.use_bias", true);
    e.conv_norm = l.get_string(p + "encoder.conv_norm", "") == "layer_norm" ? ConvNorm::LayerNorm : ConvNorm::BatchNorm;
    e.conv_context = l.get_string(p + "encoder.conv_context", "") == "causal" ? ConvContext::Causal : ConvContext::Symmetric;
    e.chunked_limited = l.get_string(p + "encoder.att_context_style", "regular") == "chunked_limited";
    e.cache_supported = l.get_bool(p + "encoder.cache_supported", false);
    e.train_left_ctx = count(l, p + "encoder.train_left_ctx", 70, 0);
    e.train_right_ctx = count(l, p + "encoder.train_right_ctx", 13, 0);
    e.offline_left_ctx = l.get_i32(p + "encoder.offline_left_ctx", -1);
    e.offline_right_ctx = l.get_i32(p + "encoder.offline_right_ctx", -1);
    e.cache_mode = CacheMode::Disabled;
    e.chunk_size = 14;
    e.cache_slots = 1;
    e.pre_encode_drop = 2;

    MelSpecConfig& m = common.mel;
    m.sample_rate = count(l, p + "preprocessor.sample_rate", 16000);
    m.window_size = l.get_f32(p + "preprocessor.window_size", 0.025f);
    m.window_stride = l.get_f32(p + "preprocessor.window_stride", 0.01f);
    m.n_fft = l.get_count(p + "preprocessor.n_fft", 512, 2, kMaxFft);
    m.n_mels = count(l, p + "preprocessor.features", 80);
    m.preemph = l.get_f32(p + "preprocessor.preemph", 0.97f);
    m.normalize = l.get_string(p + "preprocessor.normalize", "per_feature") == "per_feature";
    m.center_window = l.get_bool(p + "preprocessor.stft_center_window", false);
    m.hann_periodic = l.get_bool(p + "preprocessor.hann_periodic", true);
    m.mask_invalid_frames = l.get_bool(p + "preprocessor.mask_invalid_frames", false);
    m.log_guard = 5.9604645e-8f;
    m.f_min = 0.0f;
    m.f_max = 0.0f;
    if (e.cache_supported) {
        if (!l.has_key(p + "preprocessor.stft_center_window")) m.center_window = true;
        if (!l.has_key(p + "preprocessor.hann_periodic")) m.hann_periodic = false;
        if (!l.has_key(p + "preprocessor.mask_invalid_frames")) m.mask_invalid_frames = true;
    }

    // The encoder reads the front-end's frames, so the two widths are one;
    // the subsampling's tensors then bound it.
    if (m.n_mels != e.feat_in)
        l.refuse_value(p + "preprocessor.features", m.n_mels,
                       "differs from " + p + "encoder.feat_in = " + std::to_string(e.feat_in));
    validate_encoder_config(e, l, p + "encoder.");

    common.vocab = l.get_string_array(p + "tokenizer.vocab");
    const char* head_name = head == HeadKind::Ctc ? "ctc" : head == HeadKind::Rnnt ? "rnnt" : "tdt";
    GGML_RUNTIME_LOG(ggml_runtime::kLogInfo,
                     "[asr_model] arch=%s head=%s d_model=%d n_layers=%d n_heads=%d d_ff=%d k=%d feat_in=%d sr=%d "
                     "vocab=%zu\n",
                     architecture.c_str(), head_name, e.d_model, e.n_layers, e.n_heads, e.d_ff, e.conv_kernel_size,
                     e.feat_in, m.sample_rate, common.vocab.size());

    if (head == HeadKind::Ctc) return std::make_unique<CtcModel>(backend, std::move(common), batching);
    return std::make_unique<RnntModel>(backend, std::move(common), batching);
}

AsrModel::AsrModel(ggml_runtime::BackendManager& backend, Common&& common, const BatchingConfig& batching)
    : backend_(backend),
      loader_(std::move(common.loader)),
      arch_(std::move(common.arch)),
      name_(std::move(common.name)),
      encoder_(common.encoder),
      mel_(common.mel),
      vocab_(std::move(common.vocab)) {
    const bool batched = batching.enabled && batching.max_batch > 1;
    ggml_runtime::BackendManager* fe_backend = batched || stream_gpu_frontend_allowed() ? &backend_ : nullptr;
    frontend_ = std::make_unique<MelSpectrogramExtractor>(mel_, fe_backend, batching);
    apply_model_mel_basis(*frontend_);

    const std::string encoded = loader_->get_string("asr.tokenizer.spm_model", "");
    if (!encoded.empty()) {
        auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
        const auto status = processor->LoadFromSerializedProto(decode_base64(encoded));
        if (status.ok()) {
            GGML_RUNTIME_LOG(ggml_runtime::kLogInfo,
                             "[asr_model] embedded SentencePiece tokenizer loaded (%d pieces) for word boosting\n",
                             processor->GetPieceSize());
            tokenizer_ = std::move(processor);
        } else {
            GGML_RUNTIME_LOG(ggml_runtime::kLogWarn,
                             "[asr_model] failed to load embedded SentencePiece tokenizer: %s (word boosting degraded)\n",
                             status.ToString().c_str());
        }
    }
}

AsrModel::~AsrModel() = default;

void AsrModel::apply_model_mel_basis(MelSpectrogramExtractor& extractor) {
    if (!loader_->has_tensor("preprocessor.fb")) return;
    const int32_t rows = mel_.n_mels, cols = mel_.n_fft / 2 + 1;
    const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(float);
    const uint8_t* data = loader_->read_tensor("preprocessor.fb", bytes);
    extractor.set_mel_basis(reinterpret_cast<const float*>(data), rows, cols);
}

std::vector<int> AsrModel::tokenize(const std::string& text) const {
    if (!tokenizer_) return {};
    std::vector<int> ids;
    if (!tokenizer_->Encode(text, &ids).ok()) return {};
    return ids;
}

// ---- CtcModel ------------------------------------------------------------------------------

void CtcModel::CTCEncoderClassifier::define_tensors(ggml_runtime::Session* session) {
    encoder->define_tensors(session);
    head->define_tensors(session);
}

void CtcModel::CTCEncoderClassifier::set_data(ggml_runtime::Session* session) {
    encoder->set_data(session);
    head->set_data(session);
}

ggml_runtime::TensorBag CtcModel::CTCEncoderClassifier::build_graph(ggml_runtime::Session* session,
                                                                    ggml_runtime::TensorBag inputs,
                                                                    ggml_runtime::TensorContainer* graph) {
    const bool greedy = ggml_get_name(inputs[0].tensor) == std::string("input.features.greedy");
    const ggml_runtime::TensorBag encoded = encoder->build_graph(session, inputs, graph);
    ggml_runtime::TensorBag first;
    first.append(encoded[0]);
    return greedy ? head->build_greedy_graph(session, first, graph) : head->build_graph(session, first, graph);
}

CtcModel::CtcModel(ggml_runtime::BackendManager& backend, Common&& common, const BatchingConfig& batching)
    : AsrModel(backend, std::move(common), batching) {
    const std::string head = arch_ == "asr" ? "ctc" : "decoder";
    const std::string prefix = arch_ + "." + head + ".";
    ctc_config_.encoder_dim = encoder_.d_model;
    // The head's output has num_classes + 1 rows, blank included.
    ctc_config_.num_classes = loader_->get_count(prefix + "num_classes", 1024, 1, GGUFLoader::count_limit(1, 1));
    ctc_config_.blank_id = loader_->get_count(prefix + "blank_id", 1024, 0);
    if (ctc_config_.blank_id > ctc_config_.num_classes)
        loader_->refuse_value(prefix + "blank_id", ctc_config_.blank_id,
                              "is outside the " + std::to_string(ctc_config_.num_classes + 1) + " classes");
    GGML_RUNTIME_LOG(ggml_runtime::kLogInfo, "[asr_model] ctc classes=%d\n", ctc_config_.num_classes);

    offline_frontend_ = std::make_unique<MelSpectrogramExtractor>(mel_, &backend_, batching);
    apply_model_mel_basis(*offline_frontend_);
    EncoderConfig cfg = encoder_;
    cfg.cache_mode = CacheMode::Disabled;
    encoder_module_ = std::make_unique<FastConformerEncoder>("encoder", cfg);
    head_ = std::make_unique<CtcHeadModule>("ctc_head", ctc_config_);
    classifier_ = std::make_unique<CTCEncoderClassifier>(encoder_module_.get(), head_.get());
    session_ = std::make_unique<ggml_runtime::Session>(&backend_, classifier_.get(), loader_.get());
    session_->weight_load_hook = planar_q8_weight_load_hook();
    session_->graph_cache_capacity = 128;
    session_->init_model();
    batcher_ = std::make_unique<CtcBatcher>(batching, [this](const BatchKey& key, std::vector<BatchRequest>&& requests) {
        return execute(key, std::move(requests));
    });
}

CtcModel::~CtcModel() = default;

std::vector<AsrModel::DiagSession> CtcModel::diagnostic_sessions() const {
    std::vector<DiagSession> out;
    if (frontend_->has_gpu_path()) out.push_back({"streaming frontend", frontend_->gpu_session()});
    if (offline_frontend_->has_gpu_path()) out.push_back({"offline frontend", offline_frontend_->gpu_session()});
    out.push_back({"encoder+CTC", session_.get()});
    return out;
}

void CtcModel::infer_ctc(const float* samples, size_t n, std::vector<float>& out, int& frames, int& classes) {
    std::vector<float> mel;
    int32_t mel_frames = 0;
    offline_frontend_->compute(samples, n, mel, mel_frames, true, true);
    infer_ctc_from_mel(mel.data(), mel_frames, out, frames, classes);
}

void CtcModel::infer_ctc_greedy(const float* samples, size_t n, std::vector<int>& ids, std::vector<float>& probs,
                                int& frames) {
    std::vector<float> mel;
    int32_t mel_frames = 0;
    offline_frontend_->compute(samples, n, mel, mel_frames, true, true);
    infer_ctc_greedy_from_mel(mel.data(), mel_frames, ids, probs, frames);
}

void CtcModel::infer_ctc_from_mel(const float* mel, int frames_in, std::vector<float>& out, int& frames, int& classes) {
    out.clear();
    frames = 0;
    classes = 0;
    if (frames_in <= 0) return;
    BatchRequest request;
    request.features.assign(mel, mel + static_cast<size_t>(frames_in) * static_cast<size_t>(encoder_.feat_in));
    BatchResult result = batcher_->run(BatchKey{frames_in, false}, std::move(request), g_batch_cohort_target);
    out = std::move(result.logprobs);
    frames = result.frames;
    classes = result.vocab;
}

void CtcModel::infer_ctc_greedy_from_mel(const float* mel, int frames_in, std::vector<int>& ids,
                                         std::vector<float>& probs, int& frames) {
    ids.clear();
    probs.clear();
    frames = 0;
    if (frames_in <= 0) return;
    BatchRequest request;
    request.features.assign(mel, mel + static_cast<size_t>(frames_in) * static_cast<size_t>(encoder_.feat_in));
    BatchResult result = batcher_->run(BatchKey{frames_in, true}, std::move(request), g_batch_cohort_target);
    ids = std::move(result.ids);
    probs = std::move(result.probs);
    frames = result.frames;
}

std::vector<CtcModel::BatchResult> CtcModel::execute(const BatchKey& key, std::vector<BatchRequest>&& requests) {
    const size_t b = requests.size(), t = static_cast<size_t>(key.frames), c = static_cast<size_t>(encoder_.feat_in);
    std::vector<float> packed(b * t * c, 0.0f);
    for (size_t i = 0; i < b; ++i) {
        if (requests[i].features.size() != t * c)
            throw std::runtime_error("CTC batch item has an incompatible feature shape");
        std::copy(requests[i].features.begin(), requests[i].features.end(),
                  packed.begin() + static_cast<std::ptrdiff_t>(i * t * c));
    }
    ggml_runtime::Session::Input in;
    in.name = key.greedy ? "input.features.greedy" : "input.features";
    in.type = GGML_TYPE_F32;
    in.data = packed.data();
    in.shape = {static_cast<int64_t>(c), static_cast<int64_t>(t), 1, static_cast<int64_t>(b)};
    std::vector<BatchResult> results(b);
    if (key.greedy) {
        std::vector<int32_t> ids(b * t, 0);
        std::vector<float> probs(b * t, 0.0f);
        std::vector<ggml_runtime::Session::Output> outputs(2);
        outputs[0].index = 0;
        outputs[0].data = ids.data();
        outputs[0].capacity = ids.size() * sizeof(int32_t);
        outputs[1].index = 1;
        outputs[1].data = probs.data();
        outputs[1].capacity = probs.size() * sizeof(float);
        session_->run({in}, outputs);
        if (static_cast<size_t>(outputs[0].ne[1]) != b) throw std::runtime_error("CTC greedy graph lost its batch dimension");
        const size_t tp = static_cast<size_t>(outputs[0].ne[0]);
        for (size_t i = 0; i < b; ++i) {
            results[i].frames = static_cast<int>(tp);
            results[i].ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(i * tp),
                                  ids.begin() + static_cast<std::ptrdiff_t>((i + 1) * tp));
            results[i].probs.assign(probs.begin() + static_cast<std::ptrdiff_t>(i * tp),
                                    probs.begin() + static_cast<std::ptrdiff_t>((i + 1) * tp));
        }
        return results;
    }
    std::vector<float> logprobs((static_cast<size_t>(ctc_config_.num_classes) + 1) * t * b, 0.0f);
    std::vector<ggml_runtime::Session::Output> outputs(1);
    outputs[0].index = 0;
    outputs[0].data = logprobs.data();
    outputs[0].capacity = logprobs.size() * sizeof(float);
    session_->run({in}, outputs);
    if (static_cast<size_t>(outputs[0].ne[2]) != b) throw std::runtime_error("CTC graph lost its batch dimension");
    const size_t v = static_cast<size_t>(outputs[0].ne[0]), tp = static_cast<size_t>(outputs[0].ne[1]);
    for (size_t i = 0; i < b; ++i) {
        results[i].frames = static_cast<int>(tp);
        results[i].vocab = static_cast<int>(v);
        results[i].logprobs.assign(logprobs.begin() + static_cast<std::ptrdiff_t>(i * v * tp),
                                   logprobs.begin() + static_cast<std::ptrdiff_t>((i + 1) * v * tp));
    }
    return results;
}

std::unique_ptr<Decoder> make_ctc_decoder(const CtcModel& model, const DecoderConfig& config) {
    if (config.type == 1) throw std::runtime_error("flashlight decoder requires TESSARO_WITH_FLASHLIGHT=ON");
    return std::make_unique<GreedyCtcDecoder>(model.ctc_config().blank_id, model.vocab());
}

}  // namespace tessaro::asr
