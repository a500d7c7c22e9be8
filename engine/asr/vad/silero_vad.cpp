/*
 * Turns streamed audio into one speech probability per window, and those into a frame timeline
 * used to decide which feature rows get blanked; a separate small state machine turns speech-end
 * times into end-of-utterance signals. Samples collect until whole windows exist, pass through the
 * shared model's batcher into one ggml graph run, and come back split by stream. Recurrent state
 * stays in two backend tensors with one row per slot, and a move-only handle holds each slot. Set
 * the thresholds and the frame hop before the first window and before building a masker, which
 * reads the hop once.
 */
#include "asr/vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tessaro::asr {

namespace {

// The model is handed at most this many windows (160 ms) per call, so the
// few batch shapes that occur stay in its graph cache.
constexpr size_t kMaxWindowsPerCall = 5;

}  // namespace

// ---- SileroVadModule -------------------------------------------------------

namespace {

// define_tensors, set_data and build_graph all form their layer names here, so layer 2 is
// "encoder.2.conv.weight" in each of them.
std::string layer_name(int32_t i, const char *suffix) {
    return "encoder." + std::to_string(i) + suffix;
}

}  // namespace

SileroVadModule::SileroVadModule(const SileroVadConfig &cfg, int32_t slots) : config(cfg), slot_count(slots) {}

// One row in each of the two arenas: with a hidden size of 128 that is 2 * 128 * 4 = 1024 bytes
// per slot. The product is formed in double, so it cannot overflow an integer.
double SileroVadModule::slot_bytes(const SileroVadConfig &cfg) {
    return 2.0 * cfg.lstm_hidden_size * static_cast<double>(sizeof(float));
}

// Shapes are in ggml order, fastest dimension first. A tensor added here also needs filling in
// set_data, either from the file or by hand as the arenas are.
void SileroVadModule::define_tensors(ggml_runtime::Session *session) {
    ggml_runtime::TensorContainer &model = *session->model_tensors;
    const int64_t hidden = config.lstm_hidden_size;
    model.new_tensor_3d("stft.basis", GGML_TYPE_F16, config.stft_filter_length, 1, config.stft_n_basis);
    for (int32_t i = 0; i < config.n_encoder_layers; ++i) {
        const auto in = config.encoder_in_channels[static_cast<size_t>(i)];
        const auto out = config.encoder_out_channels[static_cast<size_t>(i)];
        model.new_tensor_3d(layer_name(i, ".conv.weight"), GGML_TYPE_F16, config.encoder_kernel_size, in, out);
        model.new_tensor_1d(layer_name(i, ".conv.bias"), GGML_TYPE_F32, out);
    }
    // The four gates are stacked in one output of 4 * hidden values, which build_graph cuts apart
    // by position.
    model.new_tensor_2d("lstm.ih.weight", GGML_TYPE_F32, hidden, 4 * hidden);
    model.new_tensor_1d("lstm.ih.bias", GGML_TYPE_F32, 4 * hidden);
    model.new_tensor_2d("lstm.hh.weight", GGML_TYPE_F32, hidden, 4 * hidden);
    model.new_tensor_1d("lstm.hh.bias", GGML_TYPE_F32, 4 * hidden);
    model.new_tensor_2d("final_conv.weight", GGML_TYPE_F32, hidden, 1);
    model.new_tensor_1d("final_conv.bias", GGML_TYPE_F32, 1);
    // One row per slot, so a slot index is directly the row number for get_rows, set_rows and the
    // byte offsets in zero_slots.
    model.new_tensor_2d("lstm.h_arena", GGML_TYPE_F32, hidden, slot_count);
    model.new_tensor_2d("lstm.c_arena", GGML_TYPE_F32, hidden, slot_count);
    // The streams' states, zeroed at load.
    session->mark_not_from_file("lstm.h_arena");
    session->mark_not_from_file("lstm.c_arena");
}

// Loads the weights from the file, then clears both arenas. Those are not in the file, and the
// constructor's slot flags count on them starting at zero.
void SileroVadModule::set_data(ggml_runtime::Session *session) {
    session->load_weight("stft.basis");
    for (int32_t i = 0; i < config.n_encoder_layers; ++i) {
        session->load_weight(layer_name(i, ".conv.weight"));
        session->load_weight(layer_name(i, ".conv.bias"));
    }
    for (const char *name : {"lstm.ih.weight", "lstm.ih.bias", "lstm.hh.weight", "lstm.hh.bias", "final_conv.weight",
                             "final_conv.bias"})
        session->load_weight(name);
    for (const char *name : {"lstm.h_arena", "lstm.c_arena"}) {
        ggml_tensor *arena = session->model_tensors->get_tensor(name).tensor;
        ggml_backend_tensor_memset(arena, 0, 0, ggml_nbytes(arena));
    }
}

// Takes frames shaped [window, 1, N] and B slot ids, where N = B * T and each stream's T windows
// lie side by side in time order. The windows go through the STFT and the encoder independently;
// the LSTM is then unrolled for T steps over all B streams at once. T is fixed when the graph is
// built, so a different window count gives a different graph.
ggml_runtime::TensorBag SileroVadModule::build_graph(ggml_runtime::Session *session, ggml_runtime::TensorBag inputs,
                                                     ggml_runtime::TensorContainer *graph) {
    const ggml_runtime::TensorContainer &model = *session->model_tensors;
    const ggml_runtime::ggml_bf_tensor frames_in = inputs[0];
    ggml_tensor *slot_ids = inputs[1].tensor;
    ggml_context *ctx = graph->ctx_for_buft(frames_in.buft).first;
    auto weight = [&](const std::string &name) { return model.get_tensor(name).tensor; };

    const int64_t n_windows = frames_in.tensor->ne[2];
    const int64_t n_streams = slot_ids->ne[0];
    // Two streams with three windows each give N = 6 and three steps. All streams of a batch must
    // bring the same number of windows.
    GGML_ASSERT(n_streams > 0 && n_windows % n_streams == 0);
    const int64_t steps = n_windows / n_streams;
    const int64_t hidden = config.lstm_hidden_size;

    // Reflection context on both sides, then the STFT as a strided convolution.
    ggml_tensor *x = ggml_pad_reflect_1d(ctx, frames_in.tensor, config.context_size, config.context_size);
    // The stride is half the filter. With the default geometry, 512 + 2 * 64 = 640 samples and a
    // filter of 256 give (640 - 256) / 128 + 1 = 4 time steps.
    x = ggml_conv_1d(ctx, weight("stft.basis"), x, config.stft_filter_length / 2, 0, 1);  // [L, basis, N]
    // The first half of the basis channels is the real part and the second half the imaginary
    // part: 0 to 128 and 129 to 257 for 258 channels. Their magnitude leaves 129 channels, which
    // is what the first encoder layer takes in.
    const int64_t half = config.stft_n_basis / 2;
    ggml_tensor *re = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], half, x->ne[2], x->nb[1], x->nb[2], 0));
    ggml_tensor *im =
        ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], half, x->ne[2], x->nb[1], x->nb[2], static_cast<size_t>(half) * x->nb[1]));
    x = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));

    for (int32_t i = 0; i < config.n_encoder_layers; ++i) {
        // Padding 1 with a kernel of 3 keeps the length at stride 1 and halves it at stride 2, so
        // the default strides 1, 2, 2, 1 take the four time steps to 4, 2, 1 and 1.
        x = ggml_conv_1d(ctx, weight(layer_name(i, ".conv.weight")), x, config.encoder_strides[static_cast<size_t>(i)], 1, 1);
        ggml_tensor *bias = weight(layer_name(i, ".conv.bias"));
        x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1)));
    }

    // Time step 0 of every window, regrouped so each step's windows of all
    // streams are contiguous: [H, B, T].
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, 1, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0));
    // The batch runs stream by stream, so steps is the faster dimension here. The permute then
    // swaps it with the streams, so that a single view can pick step t of all of them.
    x = ggml_reshape_3d(ctx, x, hidden, steps, n_streams);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));

    ggml_tensor *h_arena = weight("lstm.h_arena");
    ggml_tensor *c_arena = weight("lstm.c_arena");
    // Copies the batch's rows out of the arenas in the order of slot_ids. Column b of h and c
    // therefore belongs to request b all the way through the loop.
    ggml_tensor *h = ggml_get_rows(ctx, h_arena, slot_ids);  // [H, B]
    ggml_tensor *c = ggml_get_rows(ctx, c_arena, slot_ids);
    // Cuts gate number `index` out of the stacked [4H, B] result: with H = 128, gate 2 covers
    // values 256 to 383 of each stream. The order input, forget, cell, output is set by the
    // weights and must not change.
    auto gate = [&](ggml_tensor *gates, int64_t index) {
        return ggml_cont(ctx, ggml_view_2d(ctx, gates, hidden, n_streams, gates->nb[1],
                                           static_cast<size_t>(index * hidden) * ggml_element_size(gates)));
    };
    ggml_tensor *probs = nullptr;
    // Each step starts from the h and c of the step before, so a stream's windows must be in time
    // order. Running three windows in one call carries the state just as three calls of one window
    // would.
    for (int64_t t = 0; t < steps; ++t) {
        ggml_tensor *x_t = ggml_view_2d(ctx, x, hidden, n_streams, x->nb[1], static_cast<size_t>(t) * x->nb[2]);
        ggml_tensor *gates = ggml_add(ctx, ggml_mul_mat(ctx, weight("lstm.ih.weight"), x_t), weight("lstm.ih.bias"));
        gates = ggml_add(ctx, gates, ggml_add(ctx, ggml_mul_mat(ctx, weight("lstm.hh.weight"), h), weight("lstm.hh.bias")));
        ggml_tensor *in_gate = ggml_sigmoid(ctx, gate(gates, 0));
        ggml_tensor *forget_gate = ggml_sigmoid(ctx, gate(gates, 1));
        ggml_tensor *cell_gate = ggml_tanh(ctx, gate(gates, 2));
        ggml_tensor *out_gate = ggml_sigmoid(ctx, gate(gates, 3));
        c = ggml_add(ctx, ggml_mul(ctx, forget_gate, c), ggml_mul(ctx, in_gate, cell_gate));
        h = ggml_mul(ctx, out_gate, ggml_tanh(ctx, c));
        ggml_tensor *p = ggml_mul_mat(ctx, weight("final_conv.weight"), ggml_relu(ctx, h));  // [1, B]
        p = ggml_sigmoid(ctx, ggml_add(ctx, p, weight("final_conv.bias")));
        // Joining along dimension 0 gives [T, B], so a stream's probabilities are contiguous in
        // memory. run_batch relies on this when it splits the result.
        probs = probs == nullptr ? p : ggml_concat(ctx, probs, p, 0);
    }
    probs = ggml_cont(ctx, probs);
    ggml_set_name(probs, "probabilities");

    ggml_runtime::TensorBag out;
    out.append(probs, frames_in.buft);
    // Writes the state after the last step back to the rows it came from, so the next call
    // continues there. Being in the output bag makes these writes part of the graph. The slot ids
    // of one batch must be distinct, since two requests on one row would start from the same state
    // and overwrite each other.
    out.append(ggml_set_rows(ctx, h_arena, h, slot_ids), frames_in.buft);
    out.append(ggml_set_rows(ctx, c_arena, c, slot_ids), frames_in.buft);
    return out;
}

// ---- SileroVadModel ----------------------------------------------------------

namespace {

// The graph relies on this geometry holding together; a file that breaks it
// is refused with its path rather than stopping the process in ggml.
void validate(const SileroVadConfig &c, const std::string &path) {
    // Throws, so each check below may rely on the ones before it. The layer count comes first
    // because the last check uses it as an index.
    auto refuse = [&](const std::string &what) {
        throw std::runtime_error("SileroVad: '" + path + "' has an unusable geometry: " + what);
    };
    const int32_t tables = static_cast<int32_t>(c.encoder_in_channels.size());
    if (c.n_encoder_layers < 1 || c.n_encoder_layers > tables)
        refuse("vad.n_encoder_layers=" + std::to_string(c.n_encoder_layers) + ", supported 1 to " +
               std::to_string(tables));
    if (c.sample_rate <= 0 || c.window_size <= 0 || c.lstm_hidden_size <= 0)
        refuse("sample rate, window size and hidden size must be positive");
    // Reflection does not repeat the edge sample, so padding by p needs at least p + 1 samples in
    // the window.
    if (c.context_size < 0 || c.context_size >= c.window_size)
        refuse("vad.context_size must be below the window size");
    // The convolution moves by half the filter length, so an even length of at least 2 gives an
    // exact, nonzero stride.
    if (c.stft_filter_length < 2 || c.stft_filter_length % 2 != 0 || c.stft_filter_length > c.window_size + 2 * c.context_size)
        refuse("vad.stft.filter_length must be even and fit the padded window");
    if (c.stft_n_basis < 2 || c.stft_n_basis % 2 != 0 || c.stft_n_basis / 2 != c.encoder_in_channels[0])
        refuse("vad.stft.n_basis must be twice the first layer's input channels (" +
               std::to_string(2 * c.encoder_in_channels[0]) + ")");
    if (c.encoder_out_channels[static_cast<size_t>(c.n_encoder_layers) - 1] != c.lstm_hidden_size)
        refuse("vad.lstm.hidden_size must equal the last layer's output channels (" +
               std::to_string(c.encoder_out_channels[static_cast<size_t>(c.n_encoder_layers) - 1]) + ")");
}

}  // namespace

// Wraps a slot that make_state has already marked as taken; it reserves nothing itself. The handle
// keeps a plain pointer to the model, so the model has to outlive it.
SileroVadModel::State::State(SileroVadModel *owner, int32_t slot_index, bool zero)
    : model(owner), slot(slot_index), needs_zero(zero) {}

// The source is left without model or slot, so its destructor gives nothing back and the slot is
// released once.
SileroVadModel::State::State(State &&other) noexcept
    : model(std::exchange(other.model, nullptr)),
      slot(std::exchange(other.slot, -1)),
      needs_zero(std::exchange(other.needs_zero, false)) {}

// Gives back the slot held so far before taking over the other one. Without the self check, a
// self-assignment would release the slot and lose it.
SileroVadModel::State &SileroVadModel::State::operator=(State &&other) noexcept {
    if (this != &other) {
        release();
        model = std::exchange(other.model, nullptr);
        slot = std::exchange(other.slot, -1);
        needs_zero = std::exchange(other.needs_zero, false);
    }
    return *this;
}

SileroVadModel::State::~State() {
    release();
}

// Clears the fields after giving the slot back, so a second call does nothing. An empty or
// moved-from handle passes straight through.
void SileroVadModel::State::release() {
    if (model != nullptr && slot >= 0) model->release_slot(slot);
    model = nullptr;
    slot = -1;
    needs_zero = false;
}

// The order matters: the geometry is read and checked before it sizes the module, and the session
// is ready before the batcher, whose callback uses it, exists. Any failure throws, and the members
// built so far are freed.
SileroVadModel::SileroVadModel(ggml_runtime::BackendManager &backend_manager, const std::string &model_path,
                               const BatchingConfig &batching)
    : backend(&backend_manager), slot_count(std::max(batching.state_slots, 1)) {
    loader = std::make_unique<ggml_runtime::GGUFLoader>(model_path);
    const std::string architecture = loader->get_string("general.architecture", "");
    if (architecture != "vad")
        throw std::runtime_error("SileroVad: '" + model_path + "' has general.architecture='" + architecture +
                                 "', expected 'vad'. Convert via convert_model.");
    // Beyond any real geometry; keeps the size arithmetic below in range.
    constexpr int32_t kMax = 1 << 20;
    auto read = [&](const char *key, int32_t &field) { field = loader->get_count(key, field, 0, kMax); };
    read("vad.sample_rate", config.sample_rate);
    read("vad.window_size", config.window_size);
    read("vad.context_size", config.context_size);
    read("vad.lstm.hidden_size", config.lstm_hidden_size);
    read("vad.stft.filter_length", config.stft_filter_length);
    read("vad.stft.n_basis", config.stft_n_basis);
    read("vad.stft.n_freqs", config.stft_n_freqs);
    read("vad.n_encoder_layers", config.n_encoder_layers);
    validate(config, model_path);
    check_state_arena(slot_count, SileroVadModule::slot_bytes(config), "voice-activity states");

    module = std::make_unique<SileroVadModule>(config, slot_count);
    session = std::make_unique<ggml_runtime::Session>(backend, module.get(), loader.get());
    // Holds the number of cached graphs between 8 and 32: a max_batch of 4 gives 8, one of 20
    // gives 20 and one of 64 gives 32.
    session->graph_cache_capacity = static_cast<size_t>(std::clamp(batching.max_batch, 8, 32));
    session->init_model();
    slot_in_use.assign(static_cast<size_t>(slot_count), false);
    slot_needs_zero.assign(static_cast<size_t>(slot_count), false);
    batcher = std::make_unique<VadBatcher>(batching, [this](const int32_t &windows, std::vector<VadRequest> &&requests) {
        return run_batch(windows, std::move(requests));
    });
}

// Members go in reverse order of declaration, so the batcher is destroyed before the session,
// module and loader that its callback depends on.
SileroVadModel::~SileroVadModel() = default;

// Hands out the lowest free slot. A pending clear moves from the slot's flag into the handle and
// is carried out with its first infer, so no backend work happens here. If the handle is dropped
// unused, release_slot sets the flag again and the clear is not lost. Throws when all slots are
// taken.
SileroVadModel::State SileroVadModel::make_state() {
    std::lock_guard lock(slots_mutex);
    for (int32_t s = 0; s < slot_count; ++s) {
        if (slot_in_use[static_cast<size_t>(s)]) continue;
        slot_in_use[static_cast<size_t>(s)] = true;
        const bool zero = slot_needs_zero[static_cast<size_t>(s)];
        slot_needs_zero[static_cast<size_t>(s)] = false;
        return State(this, s, zero);
    }
    throw std::runtime_error("SileroVadModel: recurrent-state arena is full");
}

// Changes only the bookkeeping under slots_mutex and does not touch the backend, which keeps
// destroying a handle cheap. An index out of range is ignored.
void SileroVadModel::release_slot(int32_t slot) {
    std::lock_guard lock(slots_mutex);
    if (slot < 0 || slot >= slot_count) return;
    // The rows still hold this stream's state; the next holder clears them.
    slot_needs_zero[static_cast<size_t>(slot)] = true;
    slot_in_use[static_cast<size_t>(slot)] = false;
}

// Clears the rows with few backend calls by merging neighbours: {7, 3, 4, 3} becomes {3, 4, 7},
// then one write for rows 3 and 4 and one for row 7, in each arena. The list is taken by value
// because it is sorted in place. backend->mutex is held for all the writes, so the caller must not
// already hold it.
void SileroVadModel::zero_slots(std::vector<int32_t> slots) {
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::lock_guard lock(backend->mutex);
    for (const char *name : {"lstm.h_arena", "lstm.c_arena"}) {
        ggml_tensor *arena = session->model_tensors->get_tensor(name).tensor;
        for (size_t i = 0; i < slots.size();) {
            size_t j = i + 1;
            while (j < slots.size() && slots[j] == slots[j - 1] + 1) ++j;
            ggml_backend_tensor_memset(arena, 0, static_cast<size_t>(slots[i]) * arena->nb[1],
                                       (j - i) * arena->nb[1]);
            i = j;
        }
    }
}

void SileroVadModel::zero_slot(int32_t slot) {
    zero_slots({slot});
}

// Clears the rows at once instead of waiting for the next infer, so a clear still pending is
// dropped as done. It does not pass through the batcher, so it must not overlap an infer on the
// same state.
void SileroVadModel::reset_state(State &state) {
    if (state.model != this || state.slot < 0)
        throw std::invalid_argument("SileroVadModel::reset_state: foreign or invalid state");
    zero_slot(state.slot);
    state.needs_zero = false;
}

// Runs `count` consecutive windows of config.window_size samples each and replaces the contents of
// `probs` with one value per window. The samples are copied into the request. The window count is
// the batching key, so the requests that reach run_batch together should agree on it.
void SileroVadModel::infer(State &state, const float *windows, int32_t count, std::vector<float> &probs) {
    if (state.model != this || state.slot < 0)
        throw std::invalid_argument("SileroVadModel::infer: foreign or invalid state");
    if (windows == nullptr || count <= 0) throw std::invalid_argument("SileroVadModel::infer: empty window batch");
    VadRequest request;
    request.slot = state.slot;
    request.zero_first = state.needs_zero;
    request.samples.assign(windows, windows + static_cast<size_t>(count) * static_cast<size_t>(config.window_size));
    probs = batcher->run(count, std::move(request), g_batch_cohort_target);
    // Cleared only after the run has returned. If it throws, the flag stays set and the next infer
    // asks for the clear again.
    state.needs_zero = false;
}

// Lays the requests end to end, runs them as one graph and cuts the result by request. Two
// requests of three 512-sample windows fill 3072 floats shaped {512, 1, 6}; of the six
// probabilities, the first request gets 0 to 2 and the second 3 to 5.
std::vector<std::vector<float>> SileroVadModel::run_batch(int32_t steps, std::vector<VadRequest> &&requests) {
    const size_t n_streams = requests.size();
    const size_t window = static_cast<size_t>(config.window_size);
    const size_t per_request = static_cast<size_t>(steps) * window;
    std::vector<float> frames(n_streams * per_request, 0.0f);
    std::vector<int32_t> slot_ids(n_streams);
    std::vector<int32_t> to_zero;
    for (size_t i = 0; i < n_streams; ++i) {
        if (requests[i].samples.size() != per_request)
            throw std::runtime_error("VAD batch contains incompatible window counts");
        std::copy(requests[i].samples.begin(), requests[i].samples.end(), frames.begin() + static_cast<std::ptrdiff_t>(i * per_request));
        slot_ids[i] = requests[i].slot;
        if (requests[i].zero_first) to_zero.push_back(requests[i].slot);
    }
    // Must come before the run, because the graph reads the rows at its start. It also follows the
    // size checks, so a mismatched request throws before any state has changed.
    if (!to_zero.empty()) zero_slots(to_zero);

    std::vector<float> probs(n_streams * static_cast<size_t>(steps));
    std::vector<ggml_runtime::Session::Input> inputs(2);
    inputs[0].name = "input.frame";
    inputs[0].type = GGML_TYPE_F32;
    inputs[0].data = frames.data();
    inputs[0].shape = {static_cast<int64_t>(window), 1, static_cast<int64_t>(n_streams) * steps};
    inputs[1].name = "vad.slot_ids";
    inputs[1].type = GGML_TYPE_I32;
    inputs[1].data = slot_ids.data();
    inputs[1].shape = {static_cast<int64_t>(n_streams)};
    std::vector<ggml_runtime::Session::Output> outputs(1);
    // Only the probabilities are copied to the host. The two arena writes at indices 1 and 2 of
    // the bag stay in backend memory.
    outputs[0].index = 0;
    outputs[0].data = probs.data();
    outputs[0].capacity = probs.size() * sizeof(float);
    session->run(inputs, outputs);

    std::vector<std::vector<float>> results(n_streams);
    for (size_t i = 0; i < n_streams; ++i)
        results[i].assign(probs.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(steps)),
                          probs.begin() + static_cast<std::ptrdiff_t>((i + 1) * static_cast<size_t>(steps)));
    return results;
}

BatchMetrics SileroVadModel::batch_metrics() const {
    return batcher->metrics();
}

// ---- SileroVad -----------------------------------------------------------------

SileroVad::SileroVad(std::shared_ptr<SileroVadModel> shared) : model(std::move(shared)) {
    if (!model) throw std::invalid_argument("SileroVad: shared model is null");
    config = model->get_config();
    state = model->make_state();
    window_buffer.assign(static_cast<size_t>(config.window_size), 0.0f);
}

namespace {

BatchingConfig standalone_batching() {
    BatchingConfig batching;  // disabled, limits at their defaults
    batching.enabled = false;
    return batching;
}

}  // namespace

SileroVad::SileroVad(ggml_runtime::BackendManager &backend, const std::string &model_path)
    : SileroVad(std::make_shared<SileroVadModel>(backend, model_path, standalone_batching())) {}

// Leaves the model null and the state handle empty, so run_windows throws while binarize_window
// and the timeline calls work as usual.
SileroVad::SileroVad(const SileroVadConfig &cfg) : config(cfg) {
    if (config.window_size <= 0) throw std::invalid_argument("SileroVad: window size must be positive");
    window_buffer.assign(static_cast<size_t>(config.window_size), 0.0f);
}

// The slot goes back before this detector's share of the model.
SileroVad::~SileroVad() {
    state = SileroVadModel::State();
    model.reset();
}

// Timeline indices count in units of the hop, so changing it after windows have been binarised
// would mix two scales in one timeline.
void SileroVad::set_binarizer(float speech_thr, float silence_thr, int32_t hop) {
    if (hop <= 0) throw std::invalid_argument("SileroVad: frame hop must be positive");
    speech_threshold = speech_thr;
    silence_threshold = silence_thr;
    frame_hop = hop;
}

void SileroVad::run_windows(const float *windows, int32_t count, std::vector<float> &out) {
    if (!model) throw std::logic_error("SileroVad: this detector has no model to run windows");
    model->infer(state, windows, count, out);
}

// Leftover samples wait in `pending` for the next call. With 4000 samples and a window of 512,
// seven windows run in calls of five and two, 416 samples remain and 7 is returned.
int32_t SileroVad::feed_audio(const float *samples, size_t count, std::vector<float> &out) {
    pending.insert(pending.end(), samples, samples + count);
    const size_t window = static_cast<size_t>(config.window_size);
    int32_t run = 0;
    while (pending.size() >= window) {
        const size_t k = std::min(pending.size() / window, kMaxWindowsPerCall);
        std::vector<float> window_probs;
        run_windows(pending.data(), static_cast<int32_t>(k), window_probs);
        out.insert(out.end(), window_probs.begin(), window_probs.end());
        // Samples leave the buffer only after their model call has returned, so a call that throws
        // leaves them pending.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k * window));
        run += static_cast<int32_t>(k);
    }
    return run;
}

// The padded window counts as a full one, so in flush_timeline it moves the timeline on by a whole
// window. Audio fed afterwards starts at the next window boundary, not right behind the last real
// sample.
int32_t SileroVad::flush(std::vector<float> &out) {
    if (pending.empty()) return 0;
    std::fill(window_buffer.begin(), window_buffer.end(), 0.0f);
    const size_t n = std::min(window_buffer.size(), pending.size());
    std::copy_n(pending.begin(), n, window_buffer.begin());
    std::vector<float> window_probs;
    run_windows(window_buffer.data(), 1, window_probs);
    out.insert(out.end(), window_probs.begin(), window_probs.end());
    pending.clear();
    return 1;
}

// windows_seen numbers the windows across calls, which ties each probability to its place in the
// timeline. `probs` is a scratch buffer emptied on each call.
void SileroVad::observe_audio(const float *samples, size_t count) {
    probs.clear();
    if (count == 0) return;
    feed_audio(samples, count, probs);
    for (const float p : probs) binarize_window(p, static_cast<int64_t>(windows_seen++));
}

void SileroVad::flush_timeline() {
    probs.clear();
    flush(probs);
    for (const float p : probs) binarize_window(p, static_cast<int64_t>(windows_seen++));
}

void SileroVad::binarize_window(float p, int64_t w) {
    // Hysteresis: between the two thresholds the previous state holds.
    if (p > speech_threshold)
        speech = true;
    else if (p < silence_threshold)
        speech = false;

    // Both ends round down, and one window's b is the next one's a, so frames are neither skipped
    // nor covered twice. With a window of 512 and a hop of 160, windows 0 to 4 cover frames 0-2,
    // 3-5, 6-8, 9-11 and 12-15.
    const int64_t a = w * config.window_size / frame_hop;
    const int64_t b = (w + 1) * config.window_size / frame_hop;
    const int64_t end = get_timeline_end();
    // If window indices were skipped, the frames in between are filled as silence. Frames already
    // discarded are left out by the max below.
    if (end < b) timeline.resize(static_cast<size_t>(b - timeline_start), 0);
    for (int64_t f = std::max(a, timeline_start); f < b; ++f)
        timeline[static_cast<size_t>(f - timeline_start)] = speech ? 1 : 0;
    // A hop longer than the window can leave a window without any frame (a == b), and then the
    // last speech frame must not move.
    if (a < b && speech) last_speech_frame = b - 1;
}

// Frames before the kept timeline, negative ones included, read as silence even if they once held
// speech.
bool SileroVad::frame_speech(int64_t f) const {
    if (f < timeline_start) return false;
    if (f < get_timeline_end()) return timeline[static_cast<size_t>(f - timeline_start)] != 0;
    // Frames no window has reached yet take the present state.
    return speech;
}

// Stops at the timeline's end, so the start never passes what the windows have reached. A masker
// looks back search_radius frames, so keep at least that many before the oldest frame still to be
// judged.
void SileroVad::discard_timeline_before(int64_t f) {
    if (f <= timeline_start) return;
    f = std::min(f, get_timeline_end());
    timeline.erase(timeline.begin(), timeline.begin() + static_cast<std::ptrdiff_t>(f - timeline_start));
    timeline_start = f;
}

// Starts a new stream on the same slot, with window and frame numbers back at zero. The thresholds
// and the hop are kept.
void SileroVad::reset() {
    if (model) model->reset_state(state);
    pending.clear();
    timeline.clear();
    probs.clear();
    speech = false;
    windows_seen = 0;
    last_speech_frame = -1;
    timeline_start = 0;
}

// A later speech end arms the endpointer, and firing disarms it. With speech ending at 2000 ms and
// a threshold of 800, a poll at 2700 is false, one at 2800 is true, and further polls stay false
// until speech_end_ms grows.
bool VadEndpointer::poll(double now_ms, double speech_end_ms) {
    if (speech_end_ms > last_speech_end_ms) {
        armed = true;
        last_speech_end_ms = speech_end_ms;
    }
    // A forced end fires even when `enabled` is false. It also disarms, so the same stretch of
    // speech does not fire again through silence.
    if (force_pending) {
        armed = false;
        force_pending = false;
        return true;
    }
    if (enabled && armed) {
        // A positive per-request value replaces the general one; zero or the default of -1 falls
        // back to silence_ms.
        const double threshold = request_silence_ms > 0.0f ? request_silence_ms : silence_ms;
        if (now_ms - last_speech_end_ms >= threshold) {
            armed = false;
            return true;
        }
    }
    return false;
}

void VadEndpointer::reset() {
    last_speech_end_ms = 0.0;
    armed = false;
    force_pending = false;
}

namespace {

// Rounds to the nearest frame: at 16000 Hz with a hop of 160, a frame is 10 ms, so 200 ms gives 20
// frames and 12 ms gives 1.
int32_t ms_to_frames(float ms, int32_t sample_rate, int32_t frame_hop) {
    return static_cast<int32_t>(
        std::floor(ms / 1000.0f * static_cast<float>(sample_rate) / static_cast<float>(frame_hop) + 0.5f));
}

}  // namespace

// Keeps a plain pointer to the detector, which must outlive the masker.
VadMasker::VadMasker(const SileroVad *detector, int32_t width, VadMaskerCfg masker_cfg)
    : vad(detector), frame_width(width), cfg(masker_cfg) {
    if (vad == nullptr) throw std::invalid_argument("VadMasker: detector is null");
    const int32_t rate = vad->get_config().sample_rate;
    const int32_t hop = vad->get_frame_hop();
    pad_before_frames = ms_to_frames(cfg.pad_before_ms, rate, hop);
    pad_after_frames = ms_to_frames(cfg.pad_after_ms, rate, hop);
    max_gap_frames = ms_to_frames(cfg.max_gap_ms, rate, hop);
    // Reaching one frame past the longest limit makes a failed search conclusive: with no speech
    // within the radius on one side, the gap is surely longer than max_gap_frames. The defaults
    // give max(20, 20, 50) + 1 = 51.
    search_radius = std::max({pad_before_frames, pad_after_frames, max_gap_frames}) + 1;
}

// With pads of 20 and a longest gap of 50, speech that ends at frame 100 and resumes at 160 leaves
// a gap of 59, so 101-120 and 140-159 are kept and 121-139 masked. If it resumes at 150, the gap
// is 49 and all of it is kept. Frames not reached yet take the detector's present state, so an
// answer can still change until the timeline extends past t + search_radius.
bool VadMasker::decide_masked(int64_t t) const {
    if (vad->frame_speech(t)) return false;
    int64_t prev = -1, next = -1;
    bool has_prev = false, has_next = false;
    for (int64_t f = t - 1; f >= t - search_radius; --f) {
        if (vad->frame_speech(f)) {
            prev = f;
            has_prev = true;
            break;
        }
    }
    for (int64_t f = t + 1; f <= t + search_radius; ++f) {
        if (vad->frame_speech(f)) {
            next = f;
            has_next = true;
            break;
        }
    }
    if (has_next) {
        if (has_prev && t - prev <= pad_after_frames) return false;
        if (next - t <= pad_before_frames) return false;
        if (!has_prev) return true;
        return next - prev - 1 > max_gap_frames;
    }
    // With no speech ahead within the radius, only the padding after the last speech can still
    // keep the frame.
    return !has_prev || t - prev > pad_after_frames;
}

// `rows` holds n rows of frame_width floats back to back, and row i is judged as timeline frame
// first + i. `first` must therefore count frames on the detector's scale, from its last reset.
void VadMasker::apply(float *rows, int32_t n, int64_t first) const {
    if (frame_width <= 0) return;
    for (int32_t i = 0; i < n; ++i) {
        if (!decide_masked(first + i)) continue;
        float *row = rows + static_cast<size_t>(i) * static_cast<size_t>(frame_width);
        std::fill(row, row + frame_width, cfg.fill_value);
    }
}

}  // namespace tessaro::asr
