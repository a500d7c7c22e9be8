/*
 * Keeps what a diarization stream remembers between network runs and decides which speaker
 * channels appear in its output. AoscState::update takes each run's probabilities and embeddings,
 * queues the chunk in the FIFO, moves the oldest FIFO rows to the speaker cache and compresses the
 * cache once it exceeds its length. ChannelBirthGate works on probability rows alone: append
 * records and observes raw frames, then relabels them according to the channels established so
 * far. The two share no state, but each depends on frames arriving once and in time order.
 */
#include "asr/diarization/speaker_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tessaro::asr {

namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kTwoLn2 = 1.3862944f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// `from` must not point into `to`, because the insert may reallocate it.
void append_rows(std::vector<float>& to, const float* from, int64_t rows, int64_t width) {
    if (rows > 0) to.insert(to.end(), from, from + rows * width);
}

}  // namespace

// The silence mean starts as zeros, so silence rows written before any silent frame was counted
// are zero vectors. The clamp keeps a negative width from becoming a huge size_t.
AoscState::AoscState(const DiarGeometry& geometry_, const DiarScoringConfig& scoring_, int n_spk_, int emb_dim_)
    : geometry(geometry_),
      scoring(scoring_),
      n_spk(n_spk_),
      emb_dim(emb_dim_),
      silence_mean(static_cast<size_t>(std::max(emb_dim_, 0)), 0.0f) {}

// The window's rows run left context, chunk, right context. Only the chunk enters the FIFO, so
// context rows are never stored. A window without chunk frames returns early and leaves the state
// untouched.
std::vector<float> AoscState::update(const float* embeddings, int n, const float* probs, int lc, int rc) {
    const int c = n - lc - rc;
    if (c <= 0) return {};
    const int64_t S = n_spk, D = emb_dim;

    // Uses the counts from before this update, since they describe the layout the network run was
    // given.
    const float* chunk = probs + (static_cast<int64_t>(cache_frames) + fifo_frames + lc) * S;
    std::vector<float> chunk_probs(chunk, chunk + c * S);

    append_rows(fifo_embeddings, embeddings + lc * D, c, D);
    // The FIFO's probabilities are always the freshest output for its frames.
    std::vector<float> fifo_probs;
    append_rows(fifo_probs, probs + static_cast<int64_t>(cache_frames) * S, fifo_frames, S);
    fifo_probs.insert(fifo_probs.end(), chunk_probs.begin(), chunk_probs.end());
    const int m = fifo_frames + c;
    fifo_frames = m;

    // Pops at least spkcache_update_period frames, so the cache is not touched for every small
    // overflow. With fifo_len 40, a period of 30 and m = 46, 30 frames leave and 16 stay; the
    // outer min stops a long period from popping more than the FIFO holds.
    if (m > geometry.fifo_len) {
        const int pop = std::min(std::max(m - geometry.fifo_len, geometry.spkcache_update_period), m);
        accumulate_silence(fifo_embeddings.data(), fifo_probs.data(), pop);
        append_rows(cache_embeddings, fifo_embeddings.data(), pop, D);
        if (!cache_probs.empty()) append_rows(cache_probs, fifo_probs.data(), pop, S);
        const int old_frames = cache_frames;
        cache_frames += pop;
        // At the first overflow the older cache rows take their probabilities from this run, whose
        // first old_frames rows belong to them. After that, stored probabilities travel with their
        // rows and are not refreshed by later runs.
        if (cache_frames > geometry.spkcache_len && cache_probs.empty()) {
            append_rows(cache_probs, probs, old_frames, S);
            append_rows(cache_probs, fifo_probs.data(), pop, S);
        }
        fifo_embeddings.erase(fifo_embeddings.begin(), fifo_embeddings.begin() + pop * D);
        fifo_frames -= pop;
        if (cache_frames > geometry.spkcache_len) compress(cache_probs);
    }
    return chunk_probs;
}

// Extends a running mean weighted by frame count, so no silent embeddings need to be kept. A mean
// of 0.2 over 10 frames plus 5 frames summing to 2.5 gives (2 + 2.5) / 15 = 0.3. update passes
// only frames leaving the FIFO, which counts each frame once.
void AoscState::accumulate_silence(const float* embeddings, const float* probs, int64_t frames) {
    std::vector<double> sum(static_cast<size_t>(emb_dim), 0.0);
    int64_t count = 0;
    for (int64_t f = 0; f < frames; ++f) {
        float total = 0;
        for (int s = 0; s < n_spk; ++s) total += probs[f * n_spk + s];
        if (!(scoring.sil_threshold > total)) continue;
        for (int d = 0; d < emb_dim; ++d) sum[static_cast<size_t>(d)] += embeddings[f * emb_dim + d];
        ++count;
    }
    if (count == 0) return;
    for (int d = 0; d < emb_dim; ++d) {
        const double mean = static_cast<double>(silence_mean[static_cast<size_t>(d)]);
        silence_mean[static_cast<size_t>(d)] = static_cast<float>(
            (mean * static_cast<double>(silence_frames) + sum[static_cast<size_t>(d)]) /
            static_cast<double>(silence_frames + count));
    }
    silence_frames += count;
}

// `probs` is cache_probs itself when called from update, so the result is built in new vectors and
// moved in only after the last read.
void AoscState::compress(const std::vector<float>& probs) {
    const int F = cache_frames;
    const int S = n_spk;
    const int len = geometry.spkcache_len;
    const int sil = scoring.spkcache_sil_frames_per_spk;
    // Budget of real frames per speaker. With a length of 188, 4 speakers and 3 silence frames, q
    // is 44, and the default rates give strong 33, weak 66 and min_pos 22.
    const int q = len / S - sil;
    const int strong = static_cast<int>(std::floor(scoring.strong_boost_rate * static_cast<float>(q)));
    const int weak = static_cast<int>(std::floor(scoring.weak_boost_rate * static_cast<float>(q)));
    const int min_pos = static_cast<int>(std::floor(scoring.min_pos_scores_rate * static_cast<float>(q)));
    const float t = scoring.pred_score_threshold;

    // scores[s][f]
    std::vector<std::vector<float>> scores(static_cast<size_t>(S), std::vector<float>(static_cast<size_t>(F)));
    // The speaker's own log(1 - p) cancels against its term in `absent`, leaving log p plus the
    // log-probability that the others are quiet, plus ln 2. Alone at 0.9 a speaker scores about
    // 0.59; with a second one also at 0.9 it scores about -0.80, so overlapped frames rank low.
    // Clamping at t keeps the logs finite.
    for (int f = 0; f < F; ++f) {
        const float* row = probs.data() + static_cast<int64_t>(f) * S;
        float absent = 0;
        for (int k = 0; k < S; ++k) absent += std::log(std::max(t, 1.0f - row[k]));
        for (int s = 0; s < S; ++s) {
            const float p = row[s];
            scores[s][f] = std::log(std::max(t, p)) - std::log(std::max(t, 1.0f - p)) + absent + kLn2;
        }
    }

    // Frames where a speaker is unlikely, and its weak frames once it has
    // enough strong ones, can never represent it.
    for (int s = 0; s < S; ++s) {
        int positive = 0;
        for (int f = 0; f < F; ++f) {
            const float p = probs[static_cast<size_t>(f) * S + s];
            if (p <= 0.5f)
                scores[s][f] = -kInf;
            else if (scores[s][f] > 0)
                ++positive;
        }
        if (positive >= min_pos)
            for (int f = 0; f < F; ++f)
                if (probs[static_cast<size_t>(f) * S + s] > 0.5f && scores[s][f] <= 0) scores[s][f] = -kInf;
    }

    // Rows from `len` onward are the newest in the cache, so they get a small advantage over older
    // ones. Disabled scores stay at minus infinity under this and later bonuses.
    if (scoring.scores_boost_latest > 0)
        for (int s = 0; s < S; ++s)
            for (int f = len; f < F; ++f) scores[s][f] += scoring.scores_boost_latest;

    const auto boost_top = [&](int count, float bonus) {
        const int k = std::min(F, count);
        if (k <= 0) return;
        std::vector<int> order(static_cast<size_t>(F));
        for (int s = 0; s < S; ++s) {
            const auto& sc = scores[s];
            for (int f = 0; f < F; ++f) order[static_cast<size_t>(f)] = f;
            std::partial_sort(order.begin(), order.begin() + k, order.end(),
                              [&](int a, int b) { return sc[a] > sc[b] || (sc[a] == sc[b] && a < b); });
            for (int i = 0; i < k; ++i) scores[s][order[static_cast<size_t>(i)]] += bonus;
        }
    };
    // The weak pass ranks the already boosted scores, so a frame can collect both bonuses, about
    // 2.08 in total. This favours a minimum number of frames per speaker over one speaker filling
    // the cache.
    boost_top(strong, kTwoLn2);
    boost_top(weak, kLn2);

    // Every speaker gets `sil` padding frames that are always selected and
    // become silence rows at the end of its block.
    const int64_t T = static_cast<int64_t>(F) + sil;
    // A flat index is s * T + f. With F = 8 and sil = 2, index 23 is speaker 2, frame 3, and index
    // 28 is that speaker's first padding frame.
    const auto score_of = [&](int64_t flat) {
        const int64_t s = flat / T, f = flat % T;
        return f < F ? scores[static_cast<size_t>(s)][static_cast<size_t>(f)] : kInf;
    };
    std::vector<int64_t> flat(static_cast<size_t>(S * T));
    for (int64_t i = 0; i < S * T; ++i) flat[static_cast<size_t>(i)] = i;
    const int64_t keep = std::min<int64_t>(len, S * T);
    std::partial_sort(flat.begin(), flat.begin() + keep, flat.end(), [&](int64_t a, int64_t b) {
        const float sa = score_of(a), sb = score_of(b);
        return sa > sb || (sa == sb && a < b);
    });
    flat.resize(static_cast<size_t>(keep));
    // Larger than any real index for a realistic speaker count, so disabled picks sort to the end
    // and become silence rows there.
    const int64_t disabled = 99999 * (T + 1);
    for (auto& index : flat)
        if (index % T < F && score_of(index) == -kInf) index = disabled;
    // Ascending order restores speaker blocks with time order inside them. A frame picked for two
    // speakers appears in both blocks.
    std::sort(flat.begin(), flat.end());

    std::vector<float> new_emb, new_probs;
    new_emb.reserve(static_cast<size_t>(len) * emb_dim);
    new_probs.reserve(static_cast<size_t>(len) * S);
    // `disabled` needs its own test, as its remainder modulo T may look like a valid frame.
    for (const int64_t index : flat) {
        const int64_t f = index % T;
        if (index != disabled && f < F) {
            append_rows(new_emb, cache_embeddings.data() + f * emb_dim, 1, emb_dim);
            append_rows(new_probs, probs.data() + f * S, 1, S);
        } else {
            new_emb.insert(new_emb.end(), silence_mean.begin(), silence_mean.end());
            new_probs.insert(new_probs.end(), static_cast<size_t>(S), 0.0f);
        }
    }
    cache_embeddings = std::move(new_emb);
    cache_probs = std::move(new_probs);
    cache_frames = static_cast<int32_t>(keep);
}

ChannelBirthGate::ChannelBirthGate(int n_spk_) : n_spk(n_spk_) {
    if (n_spk < 1) throw std::invalid_argument("ChannelBirthGate: n_spk must be positive");
    reset();
}

void ChannelBirthGate::reset() {
    frames_seen = 0;
    established.assign(static_cast<size_t>(n_spk), 0);
    strong_count.assign(static_cast<size_t>(n_spk), 0);
    clean_count.assign(static_cast<size_t>(n_spk), 0);
    last_dominant.assign(static_cast<size_t>(n_spk), kNeverDominant);
    raw_history.clear();
}

// Counts evidence for the loudest channel only, ties going to the lower index. A birth takes 4
// strong or 20 clean frames, which need not be consecutive; a gap of more than 25 frames since the
// channel last led restarts both counts. Established channels stay so until reset.
bool ChannelBirthGate::observe(const float* frame) {
    int d = 0;
    for (int s = 1; s < n_spk; ++s)
        if (frame[s] > frame[d]) d = s;
    const float top = frame[d];
    if (top < 0.3f || established[d]) {
        ++frames_seen;
        return false;
    }
    if (frames_seen - last_dominant[d] > 25) {
        strong_count[d] = 0;
        clean_count[d] = 0;
    }
    last_dominant[d] = frames_seen;
    bool any_established = false;
    float rival = 0;
    for (int s = 0; s < n_spk; ++s)
        if (established[s]) {
            any_established = true;
            rival = std::max(rival, frame[s]);
        }
    if (top >= 0.95f && (!any_established || rival <= 0.02f)) ++strong_count[d];
    if (top >= 0.9f && rival <= 0.15f) ++clean_count[d];
    bool born = false;
    if (strong_count[d] > 3 || clean_count[d] > 19) {
        established[d] = 1;
        born = true;
    }
    ++frames_seen;
    return born;
}

// Until a channel is established the frame passes unchanged. With channels 0 and 2 established,
// {0.3, 0.8, 0.1, 0} becomes {0.8, 0, 0.1, 0}: the maximum is taken, not the sum, so values stay
// probabilities.
void ChannelBirthGate::relabel(float* frame) const {
    int a = -1;
    for (int s = 0; s < n_spk; ++s)
        if (established[s] && (a < 0 || frame[s] > frame[a])) a = s;
    if (a < 0) return;
    for (int j = 0; j < n_spk; ++j) {
        if (established[j] || !(frame[j] > 0)) continue;
        frame[a] = std::max(frame[a], frame[j]);
        frame[j] = 0;
    }
}

void ChannelBirthGate::push_raw(const float* frame) {
    raw_history.insert(raw_history.end(), frame, frame + n_spk);
    const size_t limit = kHistoryFrames * static_cast<size_t>(n_spk);
    if (raw_history.size() > limit)
        raw_history.erase(raw_history.begin(), raw_history.begin() + static_cast<std::ptrdiff_t>(raw_history.size() - limit));
}

bool ChannelBirthGate::is_established(int channel) const {
    return channel >= 0 && channel < n_spk && established[static_cast<size_t>(channel)] != 0;
}

// `out` must hold whole frames of this gate in order, since a birth overwrites its tail. An
// incomplete `raw` throws before any state changes.
void ChannelBirthGate::append(const std::vector<float>& raw, std::vector<float>& out) {
    const size_t width = static_cast<size_t>(n_spk);
    if (raw.size() % width != 0) throw std::invalid_argument("ChannelBirthGate: incomplete probability frame");
    bool born = false;
    for (size_t i = 0; i < raw.size(); i += width) {
        push_raw(raw.data() + i);
        // observe stands first so that short-circuiting cannot skip it after a birth.
        born = observe(raw.data() + i) || born;
    }
    const size_t first = out.size();
    out.insert(out.end(), raw.begin(), raw.end());
    for (size_t i = first; i < out.size(); i += width) relabel(out.data() + i);
    if (!born) return;
    // Frames from before the birth take the new channel into account too.
    const size_t k = std::min(out.size(), raw_history.size());
    // Relabelled rows have lost their original channel values, so the tail is restored from raw
    // history before folding again. At most 128 frames are rewritten; older output keeps its
    // labels.
    std::copy(raw_history.end() - static_cast<std::ptrdiff_t>(k), raw_history.end(), out.end() - static_cast<std::ptrdiff_t>(k));
    for (size_t i = out.size() - k; i < out.size(); i += width) relabel(out.data() + i);
}

}  // namespace tessaro::asr
