#include "asr/encoder/cache_aware_encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tessaro::asr {

namespace {

constexpr const char* kPrecomputeTrigger = "encoder.precompute.trigger";

}  // namespace

// ---- State ----

CacheAwareEncoder::State::State(CacheAwareEncoder* owner_, int slot_, bool needs_zero_)
    : owner(owner_), slot(slot_), needs_zero(needs_zero_) {}

CacheAwareEncoder::State::State(State&& other) noexcept
    : owner(other.owner), slot(other.slot), ring_head(other.ring_head), needs_zero(other.needs_zero) {
    other.owner = nullptr;
    other.slot = -1;
    other.ring_head = 0;
    other.needs_zero = false;
}

CacheAwareEncoder::State& CacheAwareEncoder::State::operator=(State&& other) noexcept {
    if (this != &other) {
        release();
        owner = other.owner;
        slot = other.slot;
        ring_head = other.ring_head;
        needs_zero = other.needs_zero;
        other.owner = nullptr;
        other.slot = -1;
        other.ring_head = 0;
        other.needs_zero = false;
    }
    return *this;
}

CacheAwareEncoder::State::~State() { release(); }

void CacheAwareEncoder::State::release() noexcept {
    if (owner != nullptr && slot >= 0) {
        owner->release_slot(slot);
    }
    owner = nullptr;
    slot = -1;
}

// ---- EncoderRoot ----

CacheAwareEncoder::EncoderRoot::EncoderRoot(FastConformerEncoder* encoder_, ggml_runtime::Module* tail_)
    : encoder(encoder_), tail(tail_) {}

void CacheAwareEncoder::EncoderRoot::define_tensors(Session* session) {
    encoder->define_tensors(session);
    if (tail != nullptr) {
        tail->define_tensors(session);
    }
}

void CacheAwareEncoder::EncoderRoot::set_data(Session* session) {
    encoder->set_data(session);
    if (tail != nullptr) {
        tail->set_data(session);
    }
}

TensorBag CacheAwareEncoder::EncoderRoot::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    if (std::strcmp(ggml_get_name(inputs[0].tensor), kPrecomputeTrigger) == 0) {
        return encoder->build_precompute_graph(session, graph);
    }
    TensorBag encoded = encoder->build_graph(session, inputs, graph);
    if (tail == nullptr) {
        return encoded;
    }
    TensorBag tail_in;
    tail_in.append(encoded[0]);
    if (inputs.size() > 4) {
        tail_in.append(inputs[4]);
    }
    TensorBag result;
    result.append(tail->build_graph(session, tail_in, graph)[0]);
    for (size_t i = 1; i < encoded.size(); ++i) {
        result.append(encoded[i]);
    }
    return result;
}

// ---- CacheAwareEncoder ----

CacheAwareEncoder::CacheAwareEncoder(ggml_runtime::BackendManager& backend, ggml_runtime::GGUFLoader* loader,
                                     EncoderConfig cfg, int feature_count, ggml_runtime::Module* tail,
                                     int output_width, BatchingConfig batching)
    : backend_(backend),
      loader_(loader),
      feature_count_(feature_count),
      tail_(tail),
      output_width_(output_width < 1 ? cfg.d_model : output_width),
      batching_(batching),
      slot_count_(std::max(1, batching.state_slots)),
      cfg_(cfg) {
    // The caches are made with the session, at the first stream; a slot
    // count they could never fit is refused now.
    check_state_arena(slot_count_, FastConformerEncoder::stream_cache_bytes(cfg_), "cache-aware encoder caches");
    batcher_ = std::make_unique<EncoderBatcher>(
        batching_, [this](const BatchKey& key, std::vector<BatchRequest>&& requests) {
            return run_batch(key, std::move(requests));
        });
}

CacheAwareEncoder::~CacheAwareEncoder() = default;

void CacheAwareEncoder::ensure_session() {
    if (session_) {
        return;
    }
    const int right = right_ctx_override_ >= 0 ? right_ctx_override_ : cfg_.train_right_ctx;
    EncoderConfig streaming = cfg_;
    streaming.conv_context = ConvContext::Causal;
    streaming.cache_mode = CacheMode::Enabled;
    streaming.train_right_ctx = right;
    streaming.chunk_size = right + 1;
    streaming.cache_slots = slot_count_;
    auto encoder = std::make_unique<FastConformerEncoder>("encoder", streaming);
    auto root = std::make_unique<EncoderRoot>(encoder.get(), tail_);
    auto session = std::make_unique<Session>(&backend_, root.get(), loader_);
    session->weight_load_hook = planar_q8_weight_load_hook();
    session->graph_cache_capacity = static_cast<size_t>(std::min(std::max(batching_.max_batch, 16), 32));
    session->pack_products = pack_products;
    session->init_model();

    {
        std::lock_guard lock(slot_mutex_);
        in_use_.assign(static_cast<size_t>(slot_count_), false);
        needs_zero_.assign(static_cast<size_t>(slot_count_), true);
    }

    const float trigger = 0.0f;
    Session::Input input;
    input.name = kPrecomputeTrigger;
    input.type = GGML_TYPE_F32;
    input.data = &trigger;
    input.shape = {1};
    std::vector<Session::Output> none;
    session->run({input}, none);

    cfg_ = streaming;
    encoder_ = std::move(encoder);
    root_ = std::move(root);
    session_ = std::move(session);
}

void CacheAwareEncoder::set_right_ctx(int right_ctx) {
    std::lock_guard lock(session_mutex_);
    // The chunk (right context + 1) and the left context share the
    // position table; a wider window would leave it.
    if (right_ctx < 0 || static_cast<int64_t>(cfg_.train_left_ctx) + right_ctx + 1 > cfg_.pos_emb_max_len) {
        throw std::invalid_argument("right context " + std::to_string(right_ctx) + ": with the model's left context " +
                                    std::to_string(cfg_.train_left_ctx) + " the streaming window exceeds its " +
                                    std::to_string(cfg_.pos_emb_max_len) + " positions");
    }
    if (!session_) {
        right_ctx_override_ = right_ctx;
        return;
    }
    if (right_ctx_override_ >= 0 && right_ctx != right_ctx_override_) {
        throw std::runtime_error("set_right_ctx with different R after Session built");
    }
}

int CacheAwareEncoder::chunk_frames() {
    std::lock_guard lock(session_mutex_);
    ensure_session();
    return cfg_.train_right_ctx + 1;
}

EncoderConfig CacheAwareEncoder::config() {
    std::lock_guard lock(session_mutex_);
    ensure_session();
    return cfg_;
}

CacheAwareEncoder::State CacheAwareEncoder::make_state() {
    {
        std::lock_guard lock(session_mutex_);
        ensure_session();
    }
    std::lock_guard lock(slot_mutex_);
    for (size_t s = 0; s < in_use_.size(); ++s) {
        if (!in_use_[s]) {
            in_use_[s] = true;
            const bool needs_zero = needs_zero_[s];
            needs_zero_[s] = false;
            return State(this, static_cast<int>(s), needs_zero);
        }
    }
    throw std::runtime_error("CacheAwareEncoder: state arena is full");
}

void CacheAwareEncoder::release_slot(int slot) {
    std::lock_guard lock(slot_mutex_);
    if (slot >= 0 && static_cast<size_t>(slot) < in_use_.size()) {
        needs_zero_[static_cast<size_t>(slot)] = true;
        in_use_[static_cast<size_t>(slot)] = false;
    }
}

void CacheAwareEncoder::reset_state(State& state) {
    if (state.owner != this || state.slot < 0) {
        throw std::invalid_argument("invalid cache state");
    }
    zero_slot(state.slot);
    state.ring_head = 0;
    state.needs_zero = false;
}

void CacheAwareEncoder::zero_slot(int slot) { zero_slots({slot}); }

void CacheAwareEncoder::zero_slots(std::vector<int> slots) {
    if (slots.empty()) {
        return;
    }
    {
        std::lock_guard lock(session_mutex_);
        ensure_session();
    }
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    for (int slot : slots) {
        if (slot < 0 || slot >= slot_count_) {
            throw std::invalid_argument("CacheAwareEncoder: slot " + std::to_string(slot) + " out of range");
        }
    }
    std::lock_guard lock(backend_.mutex);
    const ggml_runtime::TensorContainer& model = *session_->model_tensors;
    size_t i = 0;
    while (i < slots.size()) {
        size_t run = 1;
        while (i + run < slots.size() && slots[i + run] == slots[i] + static_cast<int>(run)) {
            ++run;
        }
        const auto start = static_cast<size_t>(slots[i]);
        for (int layer = 0; layer < cfg_.n_layers; ++layer) {
            ggml_tensor* kv = model.get_tensor(encoder_->kv_cache_name(layer)).tensor;
            ggml_backend_tensor_memset(kv, 0, start * kv->nb[1], run * kv->nb[1]);
            ggml_backend_tensor_memset(kv, 0, kv->nb[2] + start * kv->nb[1], run * kv->nb[1]);
            ggml_tensor* cc = model.get_tensor(encoder_->conv_cache_name(layer)).tensor;
            ggml_backend_tensor_memset(cc, 0, start * cc->nb[1], run * cc->nb[1]);
        }
        i += run;
    }
}

void CacheAwareEncoder::encode(State& state, const float* features, int frames, const float* mask, int mask_len,
                               std::vector<float>& out, int& out_frames, const float* tail, int tail_width,
                               ggml_runtime::DeviceTensor* device_out) {
    {
        std::lock_guard lock(session_mutex_);
        ensure_session();
    }
    if (state.owner != this || state.slot < 0) {
        throw std::invalid_argument("invalid cache state");
    }
    if (tail != nullptr && tail_width < 1) {
        throw std::runtime_error("CacheAwareEncoder: invalid tail input width");
    }
    BatchRequest request;
    request.slot = state.slot;
    request.ring_head = state.ring_head;
    request.needs_zero = state.needs_zero;
    request.features.assign(features, features + static_cast<size_t>(frames) * static_cast<size_t>(feature_count_));
    request.mask.assign(mask, mask + mask_len);
    // The tail input covers the encoder frames of the chunk.
    const int chunk = cfg_.chunk_size;
    if (tail != nullptr) {
        request.tail.assign(tail, tail + static_cast<size_t>(tail_width) * static_cast<size_t>(chunk));
    }
    const BatchKey key{frames, mask_len, tail != nullptr ? tail_width : 0, device_out != nullptr};
    BatchResult result = batcher_->run(key, std::move(request), g_batch_cohort_target);
    state.needs_zero = false;
    out = std::move(result.frames_out);
    if (device_out != nullptr) {
        *device_out = result.device;
    }
    out_frames = result.frames;
}

BatchMetrics CacheAwareEncoder::batch_metrics() const { return batcher_->metrics(); }

std::vector<CacheAwareEncoder::BatchResult> CacheAwareEncoder::run_batch(const BatchKey& key,
                                                                         std::vector<BatchRequest>&& requests) {
    const auto B = static_cast<int64_t>(requests.size());
    const int64_t F = feature_count_, T = cfg_.chunk_size, W = output_width_;
    const int64_t frames = key.frames, mask_len = key.mask_len, h = key.tail_width;
    std::vector<float> features(static_cast<size_t>(frames * F * B), 0.0f);
    std::vector<float> masks(static_cast<size_t>(mask_len * B), 0.0f);
    std::vector<int32_t> ids(static_cast<size_t>(2 * B));
    std::vector<int32_t> heads(static_cast<size_t>(B));
    std::vector<float> tails(static_cast<size_t>(h * T * B), 0.0f);
    std::vector<int> to_zero;
    for (int64_t i = 0; i < B; ++i) {
        const BatchRequest& r = requests[static_cast<size_t>(i)];
        std::copy_n(r.features.begin(), std::min<size_t>(r.features.size(), static_cast<size_t>(frames * F)),
                    features.begin() + i * frames * F);
        std::copy_n(r.mask.begin(), std::min<size_t>(r.mask.size(), static_cast<size_t>(mask_len)),
                    masks.begin() + i * mask_len);
        ids[static_cast<size_t>(i)] = r.slot;
        ids[static_cast<size_t>(B + i)] = r.slot;
        heads[static_cast<size_t>(i)] = r.ring_head;
        if (h > 0) {
            std::copy_n(r.tail.begin(), std::min<size_t>(r.tail.size(), static_cast<size_t>(h * T)),
                        tails.begin() + i * h * T);
        }
        if (r.needs_zero) {
            to_zero.push_back(r.slot);
        }
    }
    zero_slots(to_zero);

    const bool device_path = B == 1 && key.device_out;
    std::vector<float> host;
    if (!device_path) {
        host.assign(static_cast<size_t>(B * W * T), 0.0f);
    }
    auto input = [&](const std::string& name, ggml_type type, const void* data, std::vector<int64_t> shape) {
        Session::Input in;
        in.name = name;
        in.type = type;
        in.data = data;
        in.shape = std::move(shape);
        in.sync = device_path;
        return in;
    };
    std::vector<Session::Input> inputs = {
        input("input.features", GGML_TYPE_F32, features.data(), {F, frames, 1, B}),
        input(encoder_->attn_mask_name(), GGML_TYPE_F32, masks.data(), {mask_len, B}),
        input("encoder.slot_ids", GGML_TYPE_I32, ids.data(), {B, 2}),
        input("encoder.cache.ring_heads", GGML_TYPE_I32, heads.data(), {B}),
    };
    if (h > 0) {
        inputs.push_back(input("encoder.tail.input", GGML_TYPE_F32, tails.data(), {h, T, B}));
    }
    ggml_runtime::DeviceTensor device;
    std::vector<Session::Output> outputs(1);
    outputs[0].index = 0;
    if (device_path) {
        outputs[0].device = &device;
    } else {
        outputs[0].data = host.data();
        outputs[0].capacity = host.size() * sizeof(float);
    }
    session_->run(inputs, outputs);

    std::vector<BatchResult> results(static_cast<size_t>(B));
    for (int64_t i = 0; i < B; ++i) {
        BatchResult& r = results[static_cast<size_t>(i)];
        r.frames = static_cast<int>(T);
        if (device_path) {
            r.device = device;
        } else {
            r.frames_out.assign(host.begin() + i * W * T, host.begin() + (i + 1) * W * T);
        }
    }
    return results;
}

}  // namespace tessaro::asr
