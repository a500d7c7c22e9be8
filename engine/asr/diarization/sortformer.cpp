#include "asr/diarization/sortformer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tessaro::asr {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::GGUFLoader;
using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

namespace {


TensorBag bag_of(ggml_tensor* t, ggml_backend_buffer_type_t buft) {
    TensorBag bag;
    bag.append(t, buft);
    return bag;
}

[[noreturn]] void refuse(const GGUFLoader& loader, const std::string& what) {
    throw std::runtime_error("sortformer: " + what + ": " + loader.path());
}

}  // namespace

double SortformerModelConfig::seconds_per_frame() const {
    return static_cast<double>(encoder.subsampling_factor) * static_cast<double>(window_stride);
}

int32_t SortformerModelConfig::hop() const {
    return static_cast<int32_t>(std::floor(static_cast<double>(sample_rate) * window_stride + 0.5));
}

SortformerModelConfig read_sortformer_config(const GGUFLoader& loader) {
    SortformerModelConfig c;
    EncoderConfig& e = c.encoder;
    constexpr int32_t kMax = 1 << 20;  // beyond any real model; keeps size arithmetic in range
    e.d_model = loader.get_count("sortformer.encoder.d_model", 512, 1, kMax);
    e.n_layers = loader.get_count("sortformer.encoder.n_layers", 17, 0, 4096);
    e.n_heads = loader.get_count("sortformer.encoder.n_heads", 8, 1, kMax);
    e.d_ff = loader.get_count("sortformer.encoder.d_ff", 2048, 1, kMax);
    e.conv_kernel_size = loader.get_count("sortformer.encoder.conv_kernel_size", 9, 1, 4096);
    e.subsampling_factor = loader.get_count("sortformer.encoder.subsampling_factor", 8, 2, 4096);
    e.subsampling_conv_channels = loader.get_count("sortformer.encoder.subsampling_conv_channels", 256, 1, kMax);
    e.feat_in = loader.get_count("sortformer.encoder.feat_in", 128, 1, kMax);
    e.pos_emb_max_len = loader.get_count("sortformer.encoder.pos_emb_max_len", 5000, 1, kMax);
    e.xscaling = loader.get_bool("sortformer.encoder.xscaling", true);
    e.use_bias = loader.get_bool("sortformer.encoder.use_bias", true);
    e.conv_norm = loader.get_string("sortformer.encoder.conv_norm", "batch_norm") == "layer_norm" ? ConvNorm::LayerNorm
                                                                                                  : ConvNorm::BatchNorm;
    TransformerConfig& t = c.transformer;
    t.n_layers = loader.get_count("sortformer.transformer.n_layers", 18, 0, 4096);
    t.hidden_size = loader.get_count("sortformer.transformer.hidden_size", 192, 1, kMax);
    t.inner_size = loader.get_count("sortformer.transformer.inner_size", 768, 1, kMax);
    t.n_heads = loader.get_count("sortformer.transformer.n_heads", 8, 1, kMax);
    if (loader.get_bool("sortformer.transformer.pre_ln", false))
        throw std::runtime_error("sortformer: pre_ln transformer variant is not supported");
    c.num_speakers = loader.get_count("sortformer.num_speakers", 4, 1, 4096);
    DiarScoringConfig& s = c.scoring;
    s.spkcache_sil_frames_per_spk = loader.get_count("sortformer.scoring.spkcache_sil_frames_per_spk", 3, 0, kMax);
    s.pred_score_threshold = loader.get_f32("sortformer.scoring.pred_score_threshold", 0.25f);
    s.scores_boost_latest = loader.get_f32("sortformer.scoring.scores_boost_latest", 0.05f);
    s.sil_threshold = loader.get_f32("sortformer.scoring.sil_threshold", 0.2f);
    s.strong_boost_rate = loader.get_f32("sortformer.scoring.strong_boost_rate", 0.75f);
    s.weak_boost_rate = loader.get_f32("sortformer.scoring.weak_boost_rate", 1.5f);
    s.min_pos_scores_rate = loader.get_f32("sortformer.scoring.min_pos_scores_rate", 0.5f);
    c.sample_rate = loader.get_count("sortformer.preprocessor.sample_rate", 16000, 1, 1 << 24);
    c.window_size = loader.get_f32("sortformer.preprocessor.window_size", 0.025f);
    c.window_stride = loader.get_f32("sortformer.preprocessor.window_stride", 0.01f);
    c.n_fft = loader.get_count("sortformer.preprocessor.n_fft", 512, 2, 1 << 16);
    c.features = loader.get_count("sortformer.preprocessor.features", e.feat_in, 1, kMax);
    c.preemph = loader.get_f32("sortformer.preprocessor.preemph", 0.97f);
    c.log_zero_guard = loader.get_f32("sortformer.preprocessor.log_zero_guard", 5.9604645e-8f);

    // Values ggml would otherwise meet as a failed assertion inside a run.
    if (e.d_model % e.n_heads != 0)
        refuse(loader, "sortformer.encoder.d_model " + std::to_string(e.d_model) +
                           " is not divisible by sortformer.encoder.n_heads " + std::to_string(e.n_heads));
    if (t.hidden_size % t.n_heads != 0)
        refuse(loader, "sortformer.transformer.hidden_size " + std::to_string(t.hidden_size) +
                           " is not divisible by sortformer.transformer.n_heads " + std::to_string(t.n_heads));
    if (c.features != e.feat_in)
        refuse(loader, "sortformer.preprocessor.features " + std::to_string(c.features) +
                           " differs from sortformer.encoder.feat_in " + std::to_string(e.feat_in));
    if (!(c.window_stride > 0) || c.hop() < 1)
        refuse(loader, "sortformer.preprocessor.window_stride " + std::to_string(c.window_stride) +
                           " gives no whole sample per hop");
    if (!(c.window_size > 0) || c.window_size * static_cast<float>(c.sample_rate) > static_cast<float>(c.n_fft))
        refuse(loader, "sortformer.preprocessor.window_size " + std::to_string(c.window_size) +
                           " does not fit sortformer.preprocessor.n_fft " + std::to_string(c.n_fft));
    return c;
}

SortformerGraph::SortformerGraph(const SortformerModelConfig& c)
    : config(c),
      encoder(std::make_unique<FastConformerEncoder>("encoder", c.encoder)),
      encoder_proj(std::make_unique<ggml_runtime::Linear>("encoder_proj", c.encoder.d_model, c.transformer.hidden_size,
                                                          true)),
      transformer(std::make_unique<TransformerEncoderModule>("transformer", c.transformer)),
      first_hidden_to_hidden(std::make_unique<ggml_runtime::Linear>(
          "head.first_hidden_to_hidden", c.transformer.hidden_size, c.transformer.hidden_size, true)),
      single_hidden_to_spks(std::make_unique<ggml_runtime::Linear>("head.single_hidden_to_spks",
                                                                   c.transformer.hidden_size, c.num_speakers, true)) {}

SortformerGraph::~SortformerGraph() = default;

void SortformerGraph::define_tensors(Session* session) {
    encoder->define_tensors(session);
    encoder_proj->define_tensors(session);
    transformer->define_tensors(session);
    first_hidden_to_hidden->define_tensors(session);
    single_hidden_to_spks->define_tensors(session);
}

void SortformerGraph::set_data(Session* session) {
    encoder->set_data(session);
    encoder_proj->set_data(session);
    transformer->set_data(session);
    first_hidden_to_hidden->set_data(session);
    single_hidden_to_spks->set_data(session);
}

TensorBag SortformerGraph::build_graph(Session* session, TensorBag, TensorContainer* graph) {
    const ggml_bf_tensor mel = graph->get_tensor("input.mel");
    const TensorBag front = encoder->build_pre_encode(session, bag_of(mel.tensor, mel.buft), graph);
    const ggml_bf_tensor f = front[0];
    ggml_context* ctx = ctx_of(graph, f.buft);
    ggml_tensor* chunk = ggml_reshape_3d(ctx, f.tensor, f.tensor->ne[0], f.tensor->ne[1], f.tensor->ne[2]);

    ggml_tensor* seq = chunk;
    if (graph->has_tensor("input.state")) seq = ggml_concat(ctx, graph->get_tensor("input.state").tensor, chunk, 1);

    TensorBag layers_in = bag_of(seq, f.buft);
    const bool masked = graph->has_tensor("input.attention_mask");
    ggml_bf_tensor attention_mask;
    if (masked) {
        attention_mask = graph->get_tensor("input.attention_mask");
        layers_in.append(attention_mask);
        layers_in.append(graph->get_tensor("input.valid_mask"));
    }
    const TensorBag encoded = encoder->build_graph_from_embeddings(session, layers_in, graph);
    TensorBag hidden = encoder_proj->build_graph(session, bag_of(encoded[0].tensor, encoded[0].buft), graph);
    if (masked) hidden.append(attention_mask);
    hidden = transformer->build_graph(session, hidden, graph);

    ggml_bf_tensor h = hidden[0];
    h.tensor = ggml_relu(ctx_of(graph, h.buft), h.tensor);
    h = first_hidden_to_hidden->build_graph(session, bag_of(h.tensor, h.buft), graph)[0];
    h.tensor = ggml_relu(ctx_of(graph, h.buft), h.tensor);
    h = single_hidden_to_spks->build_graph(session, bag_of(h.tensor, h.buft), graph)[0];
    h.tensor = ggml_sigmoid(ctx_of(graph, h.buft), h.tensor);

    TensorBag out;
    out.append(h);
    // A copy of its own: the subsampled chunk is also an intermediate of the run.
    out.append(ggml_cont(ctx, chunk), f.buft);
    return out;
}

SortformerModel::SortformerModel(ggml_runtime::BackendManager& backend, const std::string& path,
                                 const BatchingConfig& batching) {
    loader_ = std::make_unique<GGUFLoader>(path);
    config_ = read_sortformer_config(*loader_);
    // Bounded by the file before one module per layer is built.
    validate_encoder_config(config_.encoder, *loader_, "sortformer.encoder.");
    loader_->require_tensors("sortformer.transformer.n_layers", config_.transformer.n_layers, [](int64_t i) {
        return "transformer.layers." + std::to_string(i) + ".first_sub_layer.query_net.weight";
    });

    const int64_t fb_size = static_cast<int64_t>(config_.features) * (config_.n_fft / 2 + 1);
    const auto shape = loader_->has_tensor("preprocessor.fb") ? loader_->tensor_shape("preprocessor.fb")
                                                               : std::array<int64_t, 4>{};
    if (!loader_->has_tensor("preprocessor.fb") || loader_->tensor_type("preprocessor.fb") != GGML_TYPE_F32 ||
        shape[0] * shape[1] * shape[2] * shape[3] != fb_size)
        refuse(*loader_, "preprocessor.fb must hold " + std::to_string(fb_size) + " F32 values");
    filterbank_.resize(static_cast<size_t>(fb_size));
    const uint8_t* fb = loader_->read_tensor("preprocessor.fb", filterbank_.size() * sizeof(float));
    std::memcpy(filterbank_.data(), fb, filterbank_.size() * sizeof(float));

    graph_ = std::make_unique<SortformerGraph>(config_);
    session_ = std::make_unique<Session>(&backend, graph_.get(), loader_.get());
    session_->graph_cache_capacity = 48;
    session_->init_model();
    // Every geometry holds the speakers' cache and at least one chunk frame
    // in the position table: a file that leaves no room refuses them all.
    // After the weights, so a speaker count the head contradicts is named by
    // its tensor.
    const int64_t cache_frames =
        (1 + static_cast<int64_t>(config_.scoring.spkcache_sil_frames_per_spk)) * config_.num_speakers;
    if (cache_frames + 1 > config_.encoder.pos_emb_max_len)
        loader_->refuse_value("sortformer.scoring.spkcache_sil_frames_per_spk",
                              config_.scoring.spkcache_sil_frames_per_spk,
                              "with " + std::to_string(config_.num_speakers) +
                                  " speakers leaves no room in the position table of " +
                                  std::to_string(config_.encoder.pos_emb_max_len) +
                                  " (sortformer.encoder.pos_emb_max_len): the speaker cache alone takes " +
                                  std::to_string(cache_frames) + " frames");
    batcher_ = std::make_unique<SortformerBatcher>(
        batching, [this](const int& key, std::vector<Request>&& requests) { return execute(key, std::move(requests)); });
}

SortformerModel::~SortformerModel() { batcher_.reset(); }

int64_t SortformerModel::subsampled_len(int64_t n) const {
    const int stages = static_cast<int>(std::log2(static_cast<double>(config_.encoder.subsampling_factor)));
    for (int i = 0; i < stages; ++i) n = (n + 1) / 2;
    return n;
}

BatchMetrics SortformerModel::batch_metrics() const { return batcher_->metrics(); }

SortformerModel::ChunkOutput SortformerModel::run_chunk(const float* mel, int mel_frames, const float* cache,
                                                        int cache_frames, const float* fifo, int fifo_frames) {
    const int64_t d = config_.encoder.d_model;
    Request r;
    if (mel_frames > 0) r.mel.assign(mel, mel + static_cast<int64_t>(config_.features) * mel_frames);
    if (cache_frames > 0) {
        r.cache.assign(cache, cache + d * cache_frames);
        r.cache_frames = cache_frames;
    }
    if (fifo_frames > 0) {
        r.fifo.assign(fifo, fifo + d * fifo_frames);
        r.fifo_frames = fifo_frames;
    }
    return batcher_->run(mel_frames, std::move(r), g_batch_cohort_target);
}

std::vector<SortformerModel::ChunkOutput> SortformerModel::execute(int K, std::vector<Request>&& requests) {
    const int64_t B = static_cast<int64_t>(requests.size());
    const int64_t d = config_.encoder.d_model, F = config_.features, n_spk = config_.num_speakers;
    const int64_t t_chunk = subsampled_len(K);
    int64_t S = 0;
    for (const auto& r : requests) S = std::max<int64_t>(S, static_cast<int64_t>(r.cache_frames) + r.fifo_frames);
    const int64_t T = S + t_chunk;
    bool padded = false;
    for (const auto& r : requests) {
        if (K < 1 || r.cache_frames < 0 || r.fifo_frames < 0 || static_cast<int64_t>(r.mel.size()) != F * K ||
            static_cast<int64_t>(r.cache.size()) != d * r.cache_frames ||
            static_cast<int64_t>(r.fifo.size()) != d * r.fifo_frames)
            throw std::runtime_error("sortformer batch contains incompatible inputs");
        padded = padded || r.cache_frames + r.fifo_frames < S;
    }

    std::vector<float> mel(static_cast<size_t>(F * K * B), 0.0f);
    std::vector<float> state(static_cast<size_t>(d * S * B), 0.0f);
    std::vector<float> attention(padded ? static_cast<size_t>(T * B) : 0, 0.0f);
    std::vector<float> valid(padded ? static_cast<size_t>(T * B) : 0, 1.0f);
    for (int64_t b = 0; b < B; ++b) {
        const Request& r = requests[static_cast<size_t>(b)];
        std::copy(r.mel.begin(), r.mel.end(), mel.begin() + b * F * K);
        // Right-aligned: padding sits in front of the stream's own frames,
        // which stay next to the chunk.
        const int64_t own = static_cast<int64_t>(r.cache_frames) + r.fifo_frames, pad = S - own;
        auto at = state.begin() + (b * S + pad) * d;
        at = std::copy(r.cache.begin(), r.cache.end(), at);
        std::copy(r.fifo.begin(), r.fifo.end(), at);
        if (padded)
            for (int64_t t = 0; t < pad; ++t) {
                attention[static_cast<size_t>(b * T + t)] = -1e9f;
                valid[static_cast<size_t>(b * T + t)] = 0.0f;
            }
    }

    std::vector<Session::Input> inputs;
    const auto add = [&inputs](const char* name, const std::vector<float>& data, std::vector<int64_t> shape) {
        Session::Input in;
        in.name = name;
        in.data = data.data();
        in.shape = std::move(shape);
        inputs.push_back(std::move(in));
    };
    add("input.mel", mel, {F, K, 1, B});
    if (S > 0) add("input.state", state, {d, S, B});
    if (padded) {
        add("input.attention_mask", attention, {T, 1, 1, B});
        add("input.valid_mask", valid, {1, T, B});
    }
    std::vector<float> probs(static_cast<size_t>(n_spk * T * B)), emb(static_cast<size_t>(d * t_chunk * B));
    std::vector<Session::Output> outputs(2);
    outputs[0].index = 0;
    outputs[0].data = probs.data();
    outputs[0].capacity = probs.size() * sizeof(float);
    outputs[1].index = 1;
    outputs[1].data = emb.data();
    outputs[1].capacity = emb.size() * sizeof(float);
    session_->run(inputs, outputs);
    if (outputs[0].ne[1] != T || outputs[1].ne[1] != t_chunk || outputs[0].ne[2] != B || outputs[1].ne[2] != B)
        throw std::runtime_error("sortformer: unexpected batched output shape (got total=" +
                                 std::to_string(outputs[0].ne[1]) + " chunk=" + std::to_string(outputs[1].ne[1]) +
                                 " batch=" + std::to_string(outputs[0].ne[2]) + "/" + std::to_string(outputs[1].ne[2]) +
                                 ", expected total=" + std::to_string(T) + " chunk=" + std::to_string(t_chunk) +
                                 " batch=" + std::to_string(B) + ")");

    std::vector<ChunkOutput> results(static_cast<size_t>(B));
    for (int64_t b = 0; b < B; ++b) {
        const Request& r = requests[static_cast<size_t>(b)];
        const int64_t own = static_cast<int64_t>(r.cache_frames) + r.fifo_frames;
        ChunkOutput& out = results[static_cast<size_t>(b)];
        const auto first = probs.begin() + (b * T + (S - own)) * n_spk;
        out.probs.assign(first, probs.begin() + (b + 1) * T * n_spk);
        out.frames = static_cast<int>(own + t_chunk);
        out.chunk_embeddings.assign(emb.begin() + b * d * t_chunk, emb.begin() + (b + 1) * d * t_chunk);
        out.chunk_frames = static_cast<int>(t_chunk);
    }
    return results;
}

}  // namespace tessaro::asr
