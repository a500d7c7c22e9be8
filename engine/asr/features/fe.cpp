/*
 * Turns mono audio into log-mel features, either in a plain CPU loop or through a ggml graph, and
 * also serves streaming callers and reads WAV files. The constructor checks the geometry, builds
 * the window and filterbank used by both paths, and starts the GPU session last because its module
 * copies those tables. Each compute call picks a path; both apply pre-emphasis on the host and
 * pass their rows to finish_features for masking and normalisation. GPU calls may go through a
 * batcher that joins requests of equal length and flags into one run under gpu_mutex. Features are
 * stored frame by frame, n_mels values each.
 */
#include "asr/features/fe.h"

#include "runtime/ggml/backend.h"
#include "runtime/ggml/diagnostics.h"
#include "runtime/ggml/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <numbers>
#include <stdexcept>
#include <string>

// The front-end as a graph: framing by im2col, the DFT as two matrix
// products with tabulated cosines and sines, the filterbank as a third.
class FeModule : public ggml_runtime::Module {
public:
    // Tabulates the DFT and copies the window and filterbank, so later changes to the caller's
    // vectors don't reach the module. The window must not be longer than n_fft.
    FeModule(const tessaro::asr::MelSpecConfig &config, const std::vector<float> &window,
             const std::vector<float> &mel_basis);

    void define_tensors(ggml_runtime::Session *session) override;
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session *session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer *graph) override;
    void set_data(ggml_runtime::Session *session) override;

    tessaro::asr::MelSpecConfig config;
    int32_t n_bins;
    // Host copies of the constant tensors, which set_data uploads. They must keep the element
    // counts declared in define_tensors, because the upload size is taken from the tensor and not
    // from the vector.
    std::vector<float> dft_re, dft_im, window_padded, mel_basis, im2col_kernel;
};

namespace tessaro::asr {

namespace {

constexpr float kTwoPi = 6.2831855f;

// Prints one timing line when the computation ends, also by an exception.
class FeTimer {
public:
    FeTimer(const char *path, size_t n_samples, const int32_t &n_frames)
        : path_(path), n_samples_(n_samples), n_frames_(n_frames), start_(std::chrono::steady_clock::now()) {}
    // A copy would print the timing line a second time when destroyed.
    FeTimer(const FeTimer &) = delete;
    FeTimer &operator=(const FeTimer &) = delete;
    ~FeTimer() {
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_);
        std::fprintf(stderr, "[timing] fe path=%s n_samples=%zu n_frames=%d = %.2f ms\n", path_, n_samples_,
                     n_frames_, elapsed.count());
    }

private:
    const char *path_;
    size_t n_samples_;
    // A reference, so the destructor prints the frame count as it stands at the end of the
    // computation. The variable it is bound to must outlive the timer.
    const int32_t &n_frames_;
    std::chrono::steady_clock::time_point start_;
};

bool is_power_of_two(int32_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// In-place complex FFT of a power-of-two length. The twiddle of each stage is
// advanced by complex multiplication in single precision, which the feature
// values of trained models depend on to the last bits.
void fft_in_place(float *re, float *im, int32_t n) {
    // Puts the input into bit-reversed order. j counts with its carry running from the top bit
    // down: for n = 8 it goes 4, 2, 6 while i goes 1, 2, 3. The test i < j swaps each pair once;
    // without it the second visit would undo the swap.
    for (int32_t i = 1, j = 0; i < n; ++i) {
        int32_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Each pass merges pairs of transforms of length size / 2 into transforms of length size. The
    // negative angle makes this the forward transform. For n = 1 no pass runs and the single value
    // is already its own transform.
    for (int32_t size = 2; size <= n; size <<= 1) {
        const float angle = -kTwoPi / static_cast<float>(size);
        const float step_re = std::cos(angle);
        const float step_im = std::sin(angle);
        const int32_t half = size / 2;
        for (int32_t start = 0; start < n; start += size) {
            float w_re = 1.0f, w_im = 0.0f;
            for (int32_t k = 0; k < half; ++k) {
                const int32_t a = start + k, b = a + half;
                // Both products are taken before re[b] and im[b] are overwritten, and the b half
                // is written before the a half, since it needs the old a values.
                const float t_re = w_re * re[b] - w_im * im[b];
                const float t_im = w_re * im[b] + w_im * re[b];
                re[b] = re[a] - t_re;
                im[b] = im[a] - t_im;
                re[a] += t_re;
                im[a] += t_im;
                // Held in a temporary because the update of w_im still needs the old w_re.
                const float next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
}

// Natural-log form of the mel scale, on which 1000 Hz lies at about 1000 mel. mel_to_hz is its
// inverse, and the two must change together because the filter edges are mapped there and back.
float hz_to_mel(float f) {
    return 1127.0f * std::log(1.0f + f / 700.0f);
}

float mel_to_hz(float m) {
    return 700.0f * (std::exp(m / 1127.0f) - 1.0f);
}

}  // namespace

// Frame step in samples, rounded to nearest by adding 0.5 before the truncating cast. At 11025 Hz
// a stride of 0.025 s is 275.625 samples and becomes 276, where plain truncation would give 275.
int32_t MelSpecConfig::hop() const {
    return static_cast<int32_t>(static_cast<float>(sample_rate) * window_stride + 0.5f);
}

// Window length in samples, rounded the same way as hop().
int32_t MelSpecConfig::win_length() const {
    return static_cast<int32_t>(static_cast<float>(sample_rate) * window_size + 0.5f);
}

MelSpectrogramExtractor::MelSpectrogramExtractor(const MelSpecConfig &cfg, ggml_runtime::BackendManager *backend_manager,
                                                 const BatchingConfig &batching)
    : config(cfg), backend(backend_manager) {
    // A non-positive f_max selects half the sample rate, the highest frequency the signal can
    // hold. It has to be settled before init_mel_basis reads it.
    if (config.f_max <= 0.0f) config.f_max = static_cast<float>(config.sample_rate) * 0.5f;
    if (config.n_fft > 1 && !is_power_of_two(config.n_fft))
        throw std::runtime_error("n_fft must be power of 2 for this FE");
    // Every loop below relies on these; a model file that breaks them is
    // refused here rather than producing garbage or reading out of bounds.
    if (config.sample_rate <= 0 || config.n_fft <= 0 || config.n_mels <= 0 || config.hop() <= 0 ||
        config.win_length() <= 0 || config.win_length() > config.n_fft)
        throw std::invalid_argument(
            "MelSpecConfig: sample_rate, n_fft, n_mels, hop and window length must be positive and the window "
            "no longer than n_fft");
    // The order matters: init_gpu copies the window and the filterbank into the graph module, so
    // both must be complete by then.
    init_window();
    init_mel_basis();
    if (backend != nullptr && backend->gpu_backend != nullptr) init_gpu(batching);
}

// Tears down from user to used: the batcher's callback runs the session, and the session was given
// a raw pointer to the module.
MelSpectrogramExtractor::~MelSpectrogramExtractor() {
    gpu_batcher.reset();
    session.reset();
    fe_module.reset();
}

// Fills the Hann window. The periodic form divides by the length, the symmetric one by length - 1
// so that the last sample returns to zero. For four samples that gives 0, 0.5, 1, 0.5 against 0,
// 0.75, 0.75, 0.
void MelSpectrogramExtractor::init_window() {
    const int32_t length = config.win_length();
    window.assign(static_cast<size_t>(length), 0.0f);
    const int32_t denom = config.hann_periodic ? length : length - 1;
    if (denom == 0) {  // a symmetric window of one sample
        window[0] = 1.0f;
        return;
    }
    for (int32_t i = 0; i < length; ++i)
        window[static_cast<size_t>(i)] =
            0.5f * (1.0f - std::cos(static_cast<float>(i) * kTwoPi / static_cast<float>(denom)));
}

// Builds triangular filters whose n_mels + 2 edges are evenly spaced in mel. Filter m rises from
// edge m to edge m + 1 and falls to edge m + 2, so neighbours overlap by half. The peaks stay near
// 1, with no scaling by filter width. Rows are filters and columns are frequency bins, the order
// in which the CPU loop and the GPU upload read them.
void MelSpectrogramExtractor::init_mel_basis() {
    const int32_t n_mels = config.n_mels;
    const int32_t n_bins = config.n_bins();
    const float mel_lo = hz_to_mel(config.f_min);
    const float mel_hi = hz_to_mel(config.f_max);
    std::vector<float> edges(static_cast<size_t>(n_mels) + 2);
    for (int32_t i = 0; i < n_mels + 2; ++i) {
        const float p = mel_lo + static_cast<float>(i) * (mel_hi - mel_lo) / static_cast<float>(n_mels + 1);
        edges[static_cast<size_t>(i)] = mel_to_hz(p);
    }
    mel_basis.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(n_bins), 0.0f);
    for (int32_t m = 0; m < n_mels; ++m) {
        const float lo = edges[static_cast<size_t>(m)];
        const float mid = edges[static_cast<size_t>(m) + 1];
        const float hi = edges[static_cast<size_t>(m) + 2];
        for (int32_t k = 0; k < n_bins; ++k) {
            // Centre frequency of bin k in Hz. At 16000 Hz with n_fft = 512 the bins lie 31.25 Hz
            // apart, so bin 32 is at 1000 Hz.
            const float f = static_cast<float>(k) * static_cast<float>(config.sample_rate) /
                            static_cast<float>(config.n_fft);
            // Bins outside the triangle keep weight zero. The tiny constant in the divisors below
            // avoids a division by zero when two edges coincide.
            float w = 0.0f;
            if (lo <= f && f <= mid)
                w = (f - lo) / (mid - lo + 1e-12f);
            else if (mid <= f && f <= hi)
                w = (hi - f) / (hi - mid + 1e-12f);
            mel_basis[static_cast<size_t>(m) * static_cast<size_t>(n_bins) + static_cast<size_t>(k)] =
                std::max(w, 0.0f);
        }
    }
}

// Replaces the computed filterbank, for instance by one stored with a model. The data must be
// row-major, one row of n_bins weights per mel band, and a different shape throws before anything
// is changed.
void MelSpectrogramExtractor::set_mel_basis(const float *data, int32_t rows, int32_t cols) {
    if (rows != config.n_mels || cols != config.n_bins())
        throw std::runtime_error("MelSpectrogramExtractor::set_mel_basis: shape mismatch - got (" +
                                 std::to_string(rows) + ", " + std::to_string(cols) + "), expected (" +
                                 std::to_string(config.n_mels) + ", " + std::to_string(config.n_bins()) + ")");
    mel_basis.assign(data, data + static_cast<size_t>(rows) * static_cast<size_t>(cols));
    // With a live session the tensor on the device has to be replaced as well, or the GPU path
    // would go on using the old weights. gpu_mutex is the lock held around session->run, so the
    // upload can't fall into the middle of one of this extractor's runs.
    if (session) {
        fe_module->mel_basis = mel_basis;
        std::lock_guard lock(gpu_mutex);
        std::lock_guard device_lock(backend->mutex);
        ggml_tensor *tensor = session->model_tensors->get_tensor("fe.mel_basis").tensor;
        ggml_backend_tensor_set(tensor, mel_basis.data(), 0, ggml_nbytes(tensor));
    }
}

// Computes features for n samples into out, n_mels values per frame. Normalisation happens only if
// both the argument and the config ask for it. The GPU path is taken when a session exists and n
// is above zero; empty input goes to the CPU path, which doesn't read samples in that case.
void MelSpectrogramExtractor::compute(const float *samples, size_t n, std::vector<float> &out, int32_t &n_frames,
                                      bool center, bool normalize) const {
    // Cleared before the timer binds to it, so that an exception before any result is reported as
    // zero frames.
    n_frames = 0;
    const bool gpu = n > 0 && session != nullptr;
    std::optional<FeTimer> timer;
    if (ggml_runtime::diagnostics::timing()) timer.emplace(gpu ? "gpu" : "cpu", n, n_frames);
    if (gpu)
        compute_gpu(samples, n, out, n_frames, center, normalize);
    else
        compute_cpu(samples, n, out, n_frames, center, normalize);
}

void MelSpectrogramExtractor::compute_cpu(const float *samples, size_t n, std::vector<float> &out,
                                          int32_t &n_frames, bool center, bool normalize) const {
    const size_t n_fft = static_cast<size_t>(config.n_fft);
    const size_t n_mels = static_cast<size_t>(config.n_mels);
    const size_t n_bins = static_cast<size_t>(config.n_bins());
    const size_t hop = static_cast<size_t>(config.hop());
    const size_t win_length = window.size();

    // Centring puts n_fft / 2 zeros in front, so frame t is centred on sample t * hop. The zeros
    // at the back are added in both modes.
    const size_t front = center ? n_fft / 2 : 0;
    const size_t back = n_fft > 1 ? n_fft / 2 : 0;
    std::vector<float> padded(front + n + back, 0.0f);
    if (n > 0) {
        float *y = padded.data() + front;
        // The first sample has no predecessor and passes through without pre-emphasis.
        y[0] = samples[0];
        for (size_t i = 1; i < n; ++i)
            y[i] = config.preemph != 0.0f ? samples[i] - config.preemph * samples[i - 1] : samples[i];
    }

    out.clear();
    n_frames = 0;
    const size_t length = padded.size();
    // Too little signal for one frame leaves out empty and n_frames at zero. With n = 0 and n_fft
    // = 512, uncentred input pads to 256 and stops here, while centred input pads to 512 and
    // yields one frame of silence.
    if (length < n_fft) return;
    // Counts the whole frames that fit. For 16000 centred samples, n_fft = 512 and hop = 160, the
    // padded length is 16512 and (16512 - 512) / 160 + 1 gives 101.
    const size_t frames = (length - n_fft) / hop + 1;
    n_frames = static_cast<int32_t>(frames);
    out.assign(frames * n_mels, 0.0f);

    std::vector<float> re(n_fft), im(n_fft);
    std::vector<float> power(n_bins);
    // A window shorter than n_fft sits in the middle of the frame or at its start. The
    // constructor's limit on the window length keeps offset + win_length within n_fft.
    const size_t offset = config.center_window ? (n_fft - win_length) / 2 : 0;
    for (size_t t = 0; t < frames; ++t) {
        // The transform works in place, so both arrays still hold the previous frame's spectrum
        // and must be cleared, including the part the window doesn't cover.
        std::fill(re.begin(), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
        const float *src = padded.data() + t * hop;
        for (size_t k = 0; k < win_length; ++k) re[offset + k] = window[k] * src[offset + k];
        fft_in_place(re.data(), im.data(), config.n_fft);
        for (size_t k = 0; k < n_bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        float *row = out.data() + t * n_mels;
        for (size_t m = 0; m < n_mels; ++m) {
            const float *weights = mel_basis.data() + m * n_bins;
            float s = 0.0f;
            for (size_t k = 0; k < n_bins; ++k) s += power[k] * weights[k];
            // A positive log_guard keeps the logarithm finite when a band has no energy.
            row[m] = std::log(s + config.log_guard);
        }
    }

    // Only n / hop frames count as valid, since the last ones lean on padding. In the example of
    // 16000 samples and hop 160 that is 100 of 101 frames.
    finish_features(out, frames, std::min(frames, n / hop), normalize && config.normalize);
}

// Last step of both paths, working in place on frames * n_mels values. Masking zeroes the frames
// from valid on. Normalisation brings each mel band to zero mean and unit variance, with
// statistics taken from the valid frames alone, and zeroes the remaining frames even if masking is
// off.
void MelSpectrogramExtractor::finish_features(std::vector<float> &out, size_t frames, size_t valid,
                                              bool normalize) const {
    const size_t n_mels = static_cast<size_t>(config.n_mels);
    if (config.mask_invalid_frames && valid < frames)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(valid * n_mels), out.end(), 0.0f);

    if (!normalize) return;
    for (size_t m = 0; m < n_mels; ++m) {
        // Without a valid frame there is no mean to take, so the whole band becomes zero.
        if (valid < 1) {
            for (size_t t = 0; t < frames; ++t) out[t * n_mels + m] = 0.0f;
            continue;
        }
        double mean = 0.0;
        for (size_t t = 0; t < valid; ++t) mean += out[t * n_mels + m];
        mean /= static_cast<double>(valid);
        double variance = 0.0;
        for (size_t t = 0; t < valid; ++t) {
            const double d = out[t * n_mels + m] - mean;
            variance += d * d;
        }
        // Sample variance with divisor valid - 1. A single valid frame skips the division, has
        // variance 0 and normalises to 0; the small term added to the scale prevents 0 / 0 there.
        if (valid > 1) variance /= static_cast<double>(valid - 1);
        const double scale = std::sqrt(variance) + 1e-5;
        for (size_t t = 0; t < frames; ++t)
            out[t * n_mels + m] = t < valid ? static_cast<float>((out[t * n_mels + m] - mean) / scale) : 0.0f;
    }
}

// Streaming step: writes the centred frames from next_frame on that the samples received so far
// fully cover, and returns their count. buffer_start is the stream position of buffer[0]. Rows are
// left unnormalised, because statistics over one piece would differ from those over the whole
// stream. A return of 0 means that more audio is needed or that next_frame is negative.
int32_t produce_new_mel_frames(const MelSpectrogramExtractor &fe, const std::vector<float> &buffer,
                               uint64_t buffer_start, int64_t next_frame, std::vector<float> &out) {
    const MelSpecConfig &config = fe.get_config();
    const int64_t n_mels = config.n_mels;
    const int64_t hop = config.hop();
    const int64_t half = config.n_fft / 2;
    if (n_mels <= 0 || hop <= 0 || config.n_fft <= 0)
        throw std::invalid_argument("produce_new_mel_frames: front-end geometry must be positive");

    out.clear();
    if (next_frame < 0) return 0;
    const int64_t end = static_cast<int64_t>(buffer_start + buffer.size());
    // Frame t needs samples up to t * hop + half. With half = 256, hop = 160 and end = 1000 this
    // gives 744 / 160 + 1 = 5: frame 4 ends at 896, but frame 5 would need 1056.
    const int64_t available = end < half ? 0 : (end - half) / hop + 1;
    if (next_frame >= available) return 0;

    std::vector<float> rows;
    int32_t computed = 0;
    int64_t first = 0;
    if (next_frame * hop < half) {
        // The frame still reaches into the front padding of the stream.
        if (buffer_start != 0)
            throw std::invalid_argument("produce_new_mel_frames: buffer no longer holds the stream's start");
        // Centred computation starts at frame 0 of the stream, so the rows before next_frame are
        // computed again and skipped through first.
        fe.compute(buffer.data(), buffer.size(), rows, computed, true, false);
        first = next_frame;
    } else {
        // Buffer index of the first sample of next_frame. Starting there without centring makes
        // row 0 that very frame. For frame 2 with hop 160 and half 256, the stream position is 64.
        const int64_t offset = next_frame * hop - half - static_cast<int64_t>(buffer_start);
        if (offset < 0)
            throw std::invalid_argument("produce_new_mel_frames: buffer no longer holds the frame's first sample");
        fe.compute(buffer.data() + offset, buffer.size() - static_cast<size_t>(offset), rows, computed, false,
                   false);
    }
    // Drops the rows that rest on the zeros padded behind the buffer. In the example with end =
    // 1000 and next_frame = 2, the 936 remaining samples yield 5 rows, but only 5 - 2 = 3 of them
    // are fully covered by audio.
    const int64_t count = std::max<int64_t>(0, std::min(available - next_frame, int64_t{computed} - first));
    out.assign(rows.begin() + first * n_mels, rows.begin() + (first + count) * n_mels);
    return static_cast<int32_t>(count);
}

namespace {

// Reads an unsigned little-endian number of up to four bytes, starting with the highest byte,
// whatever the byte order of the host.
uint32_t read_le(const unsigned char *p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Reads a RIFF/WAVE file with 16-bit integer or 32-bit float samples and averages its channels
// into one. The rate found in the file is handed back in sample_rate and isn't compared with 16000
// here. On false, out and sample_rate are left as they were.
bool read_wav_mono_16k(const std::string &path, std::vector<float> &out, int32_t &sample_rate) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    file.seekg(0, std::ios::end);
    const std::streamoff file_size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (file_size < 12) return false;

    unsigned char riff[12] = {};
    if (!file.read(reinterpret_cast<char *>(riff), 12)) return false;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;

    uint32_t format_tag = 0, channels = 0, rate = 0, bits = 0;
    std::vector<unsigned char> data;
    // Walks the chunks until the data chunk has been read or the file ends. The format chunk must
    // come before the data, since the loop stops there; if none was seen, the tag is still 0 and
    // the check below rejects the file.
    for (;;) {
        unsigned char header[8] = {};
        if (!file.read(reinterpret_cast<char *>(header), 8)) break;
        const uint32_t size = read_le(header + 4, 4);
        // A header may claim any size: never hold more than the file has left.
        const std::streamoff remaining = file_size - static_cast<std::streamoff>(file.tellg());
        if (std::memcmp(header, "fmt ", 4) == 0) {
            unsigned char fmt[16] = {};
            file.read(reinterpret_cast<char *>(fmt), std::min<std::streamoff>(16, remaining));
            format_tag = read_le(fmt, 2);
            channels = read_le(fmt + 2, 2);
            rate = read_le(fmt + 4, 4);
            bits = read_le(fmt + 14, 2);
            if (!file) break;
            // Longer format chunks carry extra fields after the first 16 bytes, which are skipped
            // to reach the next chunk header.
            if (size > 16) file.seekg(size - 16, std::ios::cur);
        } else if (std::memcmp(header, "data", 4) == 0) {
            data.resize(static_cast<size_t>(std::min<std::streamoff>(size, remaining)));
            file.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()));
            // Keeps only the bytes that were really read.
            data.resize(static_cast<size_t>(file.gcount()));
            break;
        } else {
            if (size >= remaining) break;
            file.seekg(size, std::ios::cur);
        }
        if (!file) break;
    }

    // Tag 1 is integer PCM and tag 3 is IEEE float. Requiring at least one channel and 8 bits also
    // keeps the divisions in the next step from dividing by zero.
    if ((format_tag != 1 && format_tag != 3) || channels < 1 || bits < 8) return false;
    // Integer division drops an incomplete frame at the end: 1003 bytes of 16-bit stereo give 501
    // samples and 250 frames.
    const size_t frames = data.size() / (bits / 8) / channels;
    std::vector<float> mono(frames);
    if (format_tag == 1 && bits == 16) {
        for (size_t f = 0; f < frames; ++f) {
            int64_t sum = 0;
            for (uint32_t c = 0; c < channels; ++c) {
                const unsigned char *p = data.data() + (f * channels + c) * 2;
                // The cast through int16_t restores the sign, so the bytes FF FF become -1 and not
                // 65535.
                sum += static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            }
            // The average is taken in integers and truncates toward zero, so -3 and -4 give -3,
            // before scaling into the range from -1 to just below 1.
            mono[f] = static_cast<float>(sum / static_cast<int64_t>(channels)) * (1.0f / 32768.0f);
        }
    } else if (format_tag == 3 && bits == 32) {
        for (size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (uint32_t c = 0; c < channels; ++c) {
                float v;
                // memcpy because the byte buffer gives no guarantee of alignment for a float.
                std::memcpy(&v, data.data() + (f * channels + c) * 4, 4);
                sum += v;
            }
            mono[f] = sum / static_cast<float>(channels);
        }
    } else {
        return false;
    }
    out = std::move(mono);
    sample_rate = static_cast<int32_t>(rate);
    return true;
}

}  // namespace tessaro::asr

// ---- GPU path ----------------------------------------------------------------

FeModule::FeModule(const tessaro::asr::MelSpecConfig &cfg, const std::vector<float> &window,
                   const std::vector<float> &mel_basis_in)
    : config(cfg), n_bins(cfg.n_bins()) {
    const size_t n_fft = static_cast<size_t>(config.n_fft);
    const size_t bins = static_cast<size_t>(n_bins);
    dft_re.resize(n_fft * bins);
    dft_im.resize(n_fft * bins);
    for (size_t i = 0; i < bins; ++i) {
        for (size_t j = 0; j < n_fft; ++j) {
            // Exact in double before the one rounding to float.
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(i * j % n_fft) / static_cast<double>(n_fft);
            // Row i holds one frequency over all n_fft samples, which matches the tensor shape
            // [n_fft, n_bins]. Reducing i * j modulo n_fft keeps the angle within one turn: for i
            // = 3, j = 200 and n_fft = 512, 600 becomes 88.
            dft_re[i * n_fft + j] = static_cast<float>(std::cos(angle));
            dft_im[i * n_fft + j] = static_cast<float>(-std::sin(angle));
        }
    }
    window_padded.assign(n_fft, 0.0f);
    // Same placement as in the CPU loop; the two must agree or the paths would window different
    // samples.
    const size_t offset = config.center_window ? (n_fft - window.size()) / 2 : 0;
    std::copy(window.begin(), window.end(), window_padded.begin() + static_cast<std::ptrdiff_t>(offset));
    mel_basis = mel_basis_in;
    im2col_kernel.assign(n_fft, 0.0f);
}

// Declares the constant tensors by name. set_data and build_graph look them up under the same
// names, so a rename has to be made in all three, and set_mel_basis also relies on the
// filterbank's name.
void FeModule::define_tensors(ggml_runtime::Session *session) {
    ggml_runtime::TensorContainer &model = *session->model_tensors;
    model.new_tensor_2d("fe.dft_re", GGML_TYPE_F32, config.n_fft, n_bins);
    model.new_tensor_2d("fe.dft_im", GGML_TYPE_F32, config.n_fft, n_bins);
    model.new_tensor_1d("fe.window", GGML_TYPE_F32, config.n_fft);
    model.new_tensor_2d("fe.mel_basis", GGML_TYPE_F32, n_bins, config.n_mels);
    // ggml_im2col takes only the frame length from this kernel's shape and ignores its values, so
    // zeros are enough.
    model.new_tensor_3d("fe.im2col_kernel", GGML_TYPE_F32, config.n_fft, 1, 1);
}

void FeModule::set_data(ggml_runtime::Session *session) {
    auto upload = [&](const char *name, const std::vector<float> &values) {
        ggml_tensor *tensor = session->model_tensors->get_tensor(name).tensor;
        ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
    };
    upload("fe.dft_re", dft_re);
    upload("fe.dft_im", dft_im);
    upload("fe.window", window_padded);
    upload("fe.mel_basis", mel_basis);
    upload("fe.im2col_kernel", im2col_kernel);
}

ggml_runtime::TensorBag FeModule::build_graph(ggml_runtime::Session *session, ggml_runtime::TensorBag inputs,
                                              ggml_runtime::TensorContainer *graph) {
    const ggml_runtime::TensorContainer &model = *session->model_tensors;
    const ggml_runtime::ggml_bf_tensor audio = inputs[0];
    ggml_context *ctx = graph->ctx_for_buft(audio.buft).first;
    ggml_tensor *in = audio.tensor;  // [e, r, B]
    // A second (empty) row is how the caller asks for centred frames.
    const int pad = in->ne[1] == 2 ? config.n_fft / 2 : 0;
    // Takes row 0 of every batch entry. The strides come from the input, so the view steps over
    // the second row when there is one.
    ggml_tensor *rows = ggml_view_3d(ctx, in, in->ne[0], 1, in->ne[2], in->nb[1], in->nb[2], 0);
    ggml_tensor *frames = ggml_im2col(ctx, model.get_tensor("fe.im2col_kernel").tensor, rows, config.hop(), 0, pad, 0,
                                      1, 0, false, GGML_TYPE_F32);  // [n_fft, f, B]
    // The window is reshaped to [n_fft, 1] and broadcast over all frames and batch entries.
    frames = ggml_mul(ctx, frames, ggml_reshape_2d(ctx, model.get_tensor("fe.window").tensor, config.n_fft, 1));
    // Each product sums over the n_fft axis and leaves [n_bins, f, B]; the filterbank product
    // below sums over the bins in the same way.
    ggml_tensor *re = ggml_mul_mat(ctx, model.get_tensor("fe.dft_re").tensor, frames);
    ggml_tensor *im = ggml_mul_mat(ctx, model.get_tensor("fe.dft_im").tensor, frames);
    ggml_tensor *power = ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im));
    ggml_tensor *mel = ggml_mul_mat(ctx, model.get_tensor("fe.mel_basis").tensor, power);  // [n_mels, f, B]
    ggml_tensor *log_mel = ggml_log(ctx, ggml_scale_bias(ctx, mel, 1.0f, config.log_guard));
    ggml_set_name(log_mel, "log_mel");
    ggml_runtime::TensorBag out;
    out.append(log_mel, audio.buft);
    return out;
}

namespace tessaro::asr {

// Creates the module, the session on top of it and, if batching is enabled for more than one
// request, the batcher. The callback captures this, so the extractor must stay at the same address
// while the batcher lives.
void MelSpectrogramExtractor::init_gpu(const BatchingConfig &batching) {
    fe_module = std::make_unique<FeModule>(config, window, mel_basis);
    session = std::make_unique<ggml_runtime::Session>(backend, fe_module.get(), nullptr);
    const bool batched = batching.enabled && batching.max_batch > 1;
    // The cache size follows the batch limit within bounds: a max_batch of 4 gives 16, 16 gives 32
    // and 64 gives 64.
    if (batched) session->graph_cache_capacity = static_cast<size_t>(std::clamp(2 * batching.max_batch, 16, 64));
    session->init_model();
    if (batched)
        gpu_batcher = std::make_unique<GpuBatcher>(
            batching, [this](const GpuBatcher::Key &, std::vector<BatchRequest> &&requests) {
                return compute_gpu_batch_via_session(std::move(requests));
            });
}

void MelSpectrogramExtractor::compute_gpu(const float *samples, size_t n, std::vector<float> &out,
                                          int32_t &n_frames, bool center, bool normalize) const {
    const bool effective = normalize && config.normalize;
    if (!gpu_batcher) {
        compute_gpu_via_session(samples, n, out, n_frames, center, normalize);
        return;
    }
    // The samples are copied into the request, which then owns its audio. The key holds length,
    // centring and the effective normalisation, the three properties that
    // compute_gpu_batch_via_session requires to be equal across a batch.
    BatchRequest request{std::vector<float>(samples, samples + n), center, effective};
    BatchResult result = gpu_batcher->run(GpuBatcher::Key{n, center, effective}, std::move(request), g_batch_cohort_target);
    out = std::move(result.features);
    n_frames = result.n_frames;
}

// Unbatched route: wraps the call as a batch of one, so both routes share the same graph code.
void MelSpectrogramExtractor::compute_gpu_via_session(const float *samples, size_t n, std::vector<float> &out,
                                                      int32_t &n_frames, bool center, bool normalize) const {
    std::vector<BatchRequest> one;
    one.push_back(BatchRequest{std::vector<float>(samples, samples + n), center, normalize && config.normalize});
    BatchResult result = std::move(compute_gpu_batch_via_session(std::move(one)).front());
    out = std::move(result.features);
    n_frames = result.n_frames;
}

// Runs one graph over all requests and returns the results in request order. The requests must
// agree in length, centring and normalisation, because they form one rectangular tensor; a
// mismatch throws before anything is run.
std::vector<MelSpectrogramExtractor::BatchResult> MelSpectrogramExtractor::compute_gpu_batch_via_session(
    std::vector<BatchRequest> &&requests) const {
    std::vector<BatchResult> results(requests.size());
    if (requests.empty()) return results;
    const size_t n = requests.front().samples.size();
    const bool center = requests.front().center;
    const bool normalize = requests.front().normalize;
    const int64_t n_fft = config.n_fft;
    const int64_t hop = config.hop();
    // Samples per row. Centred input gets its n_fft / 2 zeros on both sides from the graph's
    // padding, while uncentred input has none there and needs its back padding inside the row.
    const int64_t row = center ? static_cast<int64_t>(n) + 1 : static_cast<int64_t>(n) + n_fft / 2 + 1;
    const int64_t rows = center ? 2 : 1;
    const int64_t pad = center ? n_fft / 2 : 0;
    const int64_t frames = (row + 2 * pad - n_fft) / hop + 1;  // C division truncates toward zero
    for (const auto &r : requests)
        if (r.samples.size() != n || r.center != center || r.normalize != normalize)
            throw std::runtime_error("GPU frontend batch contains incompatible inputs");
    if (frames <= 0) return results;

    const size_t batch = requests.size();
    // Zero-filled, which supplies the padding behind the samples and the whole second row that
    // marks centred input.
    std::vector<float> host(batch * static_cast<size_t>(rows * row), 0.0f);
    for (size_t i = 0; i < batch; ++i) {
        const float *x = requests[i].samples.data();
        float *y = host.data() + i * static_cast<size_t>(rows * row);
        for (size_t j = 0; j < n; ++j) y[j] = j > 0 && config.preemph != 0.0f ? x[j] - config.preemph * x[j - 1] : x[j];
    }
    const size_t n_mels = static_cast<size_t>(config.n_mels);
    std::vector<float> features(batch * n_mels * static_cast<size_t>(frames));
    std::vector<ggml_runtime::Session::Input> inputs(1);
    inputs[0].name = "fe.in.audio";
    inputs[0].type = GGML_TYPE_F32;
    inputs[0].data = host.data();
    inputs[0].shape = {row, rows, static_cast<int64_t>(batch)};
    std::vector<ggml_runtime::Session::Output> outputs(1);
    outputs[0].index = 0;
    outputs[0].data = features.data();
    outputs[0].capacity = features.size() * sizeof(float);
    {
        // One run at a time per extractor. The audio is prepared before the lock and the results
        // are split up after it, so other threads wait only for the run itself.
        std::lock_guard lock(gpu_mutex);
        session->run(inputs, outputs);
    }
    if (outputs[0].ne[2] != static_cast<int64_t>(batch))
        throw std::runtime_error("GPU frontend graph lost its batch dimension");

    const size_t block = n_mels * static_cast<size_t>(frames);
    // Same rule for valid frames as on the CPU path, based on the real sample count and not on the
    // padded row.
    const size_t valid = std::min(static_cast<size_t>(frames), n / static_cast<size_t>(hop));
    for (size_t i = 0; i < batch; ++i) {
        // The output is [n_mels, frames, batch], so each request owns one contiguous block that
        // already has the frame-by-frame layout finish_features expects.
        results[i].features.assign(features.begin() + static_cast<std::ptrdiff_t>(i * block),
                                   features.begin() + static_cast<std::ptrdiff_t>((i + 1) * block));
        results[i].n_frames = static_cast<int32_t>(frames);
        finish_features(results[i].features, static_cast<size_t>(frames), valid, normalize);
    }
    return results;
}

BatchMetrics MelSpectrogramExtractor::batch_metrics() const {
    // Without a batcher, on the CPU or with batching off, the metrics are a default-constructed
    // value.
    if (!gpu_batcher) return BatchMetrics{};
    return gpu_batcher->metrics();
}

}  // namespace tessaro::asr
