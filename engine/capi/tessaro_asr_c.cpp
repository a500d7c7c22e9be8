// The C interface over the engine's classes. Every entry point keeps C++
// exceptions inside: a fallible body runs in `guarded`, which turns an
// escaping exception into a status and the calling thread's error text.

#include "tessaro_asr_c.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asr/diarization/diarizer.h"
#include "asr/recognizer/recognizer.h"
#include "asr/version.h"
#include "records.h"
#include "status.h"

using tessaro::asr::DiarizationResult;
using tessaro::asr::DiarizationStream;
using tessaro::asr::Diarizer;
using tessaro::asr::RecognitionResult;
using tessaro::asr::RecognitionStream;
using tessaro::asr::Recognizer;

// The opaque handle a caller holds; it owns the engine object, so deleting the handle ends both.
struct tessaro_asr_recognizer {
    std::unique_ptr<Recognizer> recognizer;
};

// A stream goes through three states: live while `finished` is false, finished with `final_result`
// waiting, and finished with it handed out. The flag is separate from the optional because an
// empty optional alone could not tell the first state from the last.
struct tessaro_asr_stream {
    std::unique_ptr<RecognitionStream> stream;
    bool finished = false;
    std::optional<RecognitionResult> final_result;
};

// Owns the strings and lists that the result accessors point into, so pointers obtained from them
// die with this handle.
struct tessaro_asr_result {
    RecognitionResult result;
};

struct tessaro_diar_model {
    std::shared_ptr<Diarizer> diarizer;
};

// Either a live stream or the stored result of an offline run.
struct tessaro_diar_stream {
    // Set by opening a stream, while `stored` is set by the offline run; a handle given to the
    // caller has exactly one of the two, and `view_of` depends on that.
    std::unique_ptr<DiarizationStream> live;
    std::optional<DiarizationResult> stored;
};

namespace {

// These are plain `int` so that a lambda returning one of them in one branch and the `int` from
// `fail` in another still deduces a single return type.
constexpr int kOk = TESSARO_ASR_OK;
constexpr int kInvalid = TESSARO_ASR_INVALID_ARGUMENT;
constexpr int kFailure = TESSARO_ASR_FAILURE;

// Text accessors return this static string instead of NULL, so a caller can print the answer
// without a check and has nothing to free.
const char kEmpty[] = "";

using tessaro::capi::fail;
using tessaro::capi::guarded;

// Gives NULL for a NULL result as well as for an index past the end, which lets the accessors
// below fall back to a neutral value with one test. The pointer borrows from the result.
const tessaro::asr::Alternative* alternative(const tessaro_asr_result* r, size_t index) {
    if (r == nullptr || index >= r->result.alternatives.size()) return nullptr;
    return &r->result.alternatives[index];
}

// Goes through `alternative` first, so a bad outer index is caught before the word list is
// touched.
const tessaro::asr::Word* word(const tessaro_asr_result* r, size_t alt, size_t index) {
    const auto* a = alternative(r, alt);
    if (a == nullptr || index >= a->words.size()) return nullptr;
    return &a->words[index];
}

// The view both kinds of diarization handle offer.
struct DiarView {
    // Borrowed from the stream handle, not copied; use the view before the stream is pushed to,
    // finished or closed.
    const std::vector<float>* probs;
    // Index of the first frame still held in `probs`. It can be above 0 for a live stream and is 0
    // for a stored result.
    int64_t first_frame;
    // Counted from the start of the audio, not from `first_frame`, so the frames actually held are
    // `frame_count - first_frame`.
    int64_t frame_count;
    int speakers;
    double seconds_per_frame;
};

// Without a live stream the stored result is dereferenced unchecked, which holds because handles
// are released to the caller only after one of the two was filled.
DiarView view_of(const tessaro_diar_stream& s) {
    if (s.live)
        return {&s.live->frame_probabilities(), s.live->frame_probs_start(), s.live->frame_count(),
                s.live->num_speakers(), s.live->seconds_per_frame()};
    return {&s.stored->frame_probabilities, 0, s.stored->frame_count, s.stored->speakers,
            s.stored->seconds_per_frame};
}

}  // namespace

extern "C" {

// The text belongs to the calling thread and must be read there, before a later failure replaces
// it. Success does not clear it, so it is meaningful only right after a call that reported failure
// with a text.
const char* tessaro_asr_last_error(void) { return tessaro::capi::last_error(); }

const char* tessaro_asr_version(void) { return tessaro::asr::kVersionText; }

// ---- Recognizer -------------------------------------------------------------

int tessaro_asr_create(const tessaro_asr_config* config, tessaro_asr_recognizer** out) {
    // This early return records no text, so the last error still shows whatever failed before.
    if (out == nullptr) return kInvalid;
    *out = nullptr;
    // `*out` was cleared first, so on any failure below the caller holds NULL and not a stale
    // handle.
    return guarded([&] {
        auto c = tessaro::capi::recognizer_config_from(config);
        // Checked here because the conversion accepts an empty path. `fail` is returned directly,
        // with no exception needed.
        if (c.model.path.empty()) return fail(kInvalid, "recognizer config: model.path is required");
        auto handle = std::make_unique<tessaro_asr_recognizer>();
        // Building the engine object may throw; the handle is still owned by the smart pointer
        // then and is freed. It is released to the caller only once complete.
        handle->recognizer = std::make_unique<Recognizer>(std::move(c));
        *out = handle.release();
        return kOk;
    });
}

void tessaro_asr_destroy(tessaro_asr_recognizer* recognizer) {
    // Engine destructors do not throw; a noexcept boundary keeps it so.
    delete recognizer;
}

tessaro_asr_recognition_options tessaro_asr_recognition_options_default(void) {
    tessaro_asr_recognition_options options{};
    // The size must be filled in, since the reader treats fields beyond it as not given: with 0
    // here, whatever the caller sets afterwards would be ignored.
    options.struct_size = sizeof options;
    // Reads the same as 0 to the converter, which only takes over values above 1.
    options.max_alternatives = 1;
    return options;
}

int tessaro_asr_recognize_f32(tessaro_asr_recognizer* recognizer, const tessaro_asr_recognition_options* options,
                              const float* samples, size_t n_samples, int32_t sample_rate, tessaro_asr_result** out) {
    if (recognizer == nullptr || out == nullptr) return kInvalid;
    *out = nullptr;
    // Unlike a stream push, where no samples is a successful no-op, a one-shot request without
    // audio is an error.
    if (samples == nullptr || n_samples == 0) return fail(kInvalid, "empty audio");
    return guarded([&] {
        auto request = tessaro::capi::request_options_from(options);
        auto handle = std::make_unique<tessaro_asr_result>();
        // Only the options are moved from; the language is a separate member of the request and is
        // still intact when passed along.
        handle->result = recognizer->recognizer->recognize(samples, n_samples, std::move(request.options),
                                                           request.language, sample_rate);
        *out = handle.release();
        return kOk;
    });
}

// ---- Streams ------------------------------------------------------------------

int tessaro_asr_streaming_recognize(tessaro_asr_recognizer* recognizer,
                                    const tessaro_asr_recognition_options* options, tessaro_asr_stream** out) {
    // A missing handle or output pointer is reported by status alone, without an error text.
    if (recognizer == nullptr || out == nullptr) return kInvalid;
    *out = nullptr;
    return guarded([&] {
        auto handle = std::make_unique<tessaro_asr_stream>();
        auto request = tessaro::capi::request_options_from(options);
        // Streams of this interface never join ingress cohorts.
        handle->stream =
            recognizer->recognizer->streaming_recognize(std::move(request.options), request.language, false);
        *out = handle.release();
        return kOk;
    });
}

int tessaro_asr_stream_push_f32(tessaro_asr_stream* stream, const float* samples, size_t n_samples,
                                int32_t sample_rate) {
    if (stream == nullptr) return kInvalid;
    if (samples == nullptr) {
        // A NULL pointer is accepted only together with a count of zero.
        if (n_samples == 0) return kOk;
        return fail(kInvalid, "audio samples must not be null when n_samples is nonzero");
    }
    // Returns before the engine is called, so the sample rate of an empty push is not looked at.
    if (n_samples == 0) return kOk;
    return guarded([&] {
        stream->stream->push(samples, n_samples, sample_rate);
        return kOk;
    });
}

int tessaro_asr_stream_force_endpoint(tessaro_asr_stream* stream) {
    if (stream == nullptr) return kInvalid;
    return guarded([&] {
        // Runs in `guarded` like the other stream calls, so a failure of the engine comes back as
        // a status and leaves the handle for the caller to close.
        stream->stream->force_endpoint();
        return kOk;
    });
}

int tessaro_asr_stream_finish(tessaro_asr_stream* stream) {
    if (stream == nullptr) return kInvalid;
    return guarded([&] {
        // The result is stored, not returned: the caller collects it with
        // `tessaro_asr_stream_next`. If the engine throws here, `finished` stays false and that
        // function keeps asking the engine for updates.
        RecognitionResult final_result = stream->stream->finish();
        stream->final_result = std::move(final_result);
        stream->finished = true;
        return kOk;
    });
}

int tessaro_asr_stream_next(tessaro_asr_stream* stream, tessaro_asr_result** out) {
    if (stream == nullptr || out == nullptr) return kInvalid;
    *out = nullptr;
    return guarded([&] {
        // From here on the answers come from the handle alone: the final result once, then NULL.
        if (stream->finished) {
            // The final result already covers every pushed sample; the
            // engine stream is not stepped again.
            if (stream->final_result) {
                // Allocated before the result is moved out, so running out of memory leaves the
                // final result in place for another call.
                auto handle = std::make_unique<tessaro_asr_result>();
                handle->result = std::move(*stream->final_result);
                // Moving from the value leaves the optional engaged, so without this reset the
                // next call would deliver an emptied result.
                stream->final_result.reset();
                *out = handle.release();
            }
            // Success with `*out` still NULL tells the caller that nothing is left to fetch.
            return kOk;
        }
        // No update is not an error: the call succeeds with `*out` NULL. Each result handed out is
        // a separate handle the caller must destroy.
        if (auto update = stream->stream->next()) {
            auto handle = std::make_unique<tessaro_asr_result>();
            handle->result = std::move(*update);
            *out = handle.release();
        }
        return kOk;
    });
}

// Closing NULL does nothing. Results already handed out are handles of their own and stay valid.
void tessaro_asr_stream_close(tessaro_asr_stream* stream) { delete stream; }

// ---- Results -------------------------------------------------------------------

bool tessaro_asr_result_is_final(const tessaro_asr_result* result) {
    // NULL counts as not final, so a poll that returned no update can be passed in directly.
    return result != nullptr && result->result.is_final;
}

float tessaro_asr_result_audio_processed(const tessaro_asr_result* result) {
    return result != nullptr ? result->result.audio_processed : 0.0f;
}

int32_t tessaro_asr_result_channel_tag(const tessaro_asr_result* result) {
    return result != nullptr ? result->result.channel_tag : 0;
}

// Zero for a NULL result, which makes a loop over the alternatives simply not run.
size_t tessaro_asr_result_alternative_count(const tessaro_asr_result* result) {
    return result != nullptr ? result->result.alternatives.size() : 0;
}

// The text is borrowed from the result and must be copied if it is needed after
// `tessaro_asr_result_destroy`.
const char* tessaro_asr_result_transcript(const tessaro_asr_result* result, size_t alternative_index) {
    const auto* a = alternative(result, alternative_index);
    return a != nullptr ? a->transcript.c_str() : kEmpty;
}

// Returns 0 for a bad index too, so compare the index with the alternative count when the
// difference matters.
float tessaro_asr_result_confidence(const tessaro_asr_result* result, size_t alternative_index) {
    const auto* a = alternative(result, alternative_index);
    return a != nullptr ? a->confidence : 0.0f;
}

size_t tessaro_asr_result_word_count(const tessaro_asr_result* result, size_t alternative_index) {
    const auto* a = alternative(result, alternative_index);
    return a != nullptr ? a->words.size() : 0;
}

// Two indexes are checked, the alternative and then the word; if either is out of range the answer
// is empty text.
const char* tessaro_asr_result_word_text(const tessaro_asr_result* result, size_t alternative_index,
                                         size_t word_index) {
    const auto* w = word(result, alternative_index, word_index);
    return w != nullptr ? w->text.c_str() : kEmpty;
}

int32_t tessaro_asr_result_word_speaker_tag(const tessaro_asr_result* result, size_t alternative_index,
                                            size_t word_index) {
    const auto* w = word(result, alternative_index, word_index);
    return w != nullptr ? w->speaker_tag : 0;
}

int32_t tessaro_asr_result_word_start_time(const tessaro_asr_result* result, size_t alternative_index,
                                           size_t word_index) {
    const auto* w = word(result, alternative_index, word_index);
    // A word that really starts at 0 and a word that does not exist look the same here; the word
    // count tells them apart.
    return w != nullptr ? w->start_time : 0;
}

int32_t tessaro_asr_result_word_end_time(const tessaro_asr_result* result, size_t alternative_index,
                                         size_t word_index) {
    const auto* w = word(result, alternative_index, word_index);
    return w != nullptr ? w->end_time : 0;
}

float tessaro_asr_result_word_confidence(const tessaro_asr_result* result, size_t alternative_index,
                                         size_t word_index) {
    const auto* w = word(result, alternative_index, word_index);
    return w != nullptr ? w->confidence : 0.0f;
}

size_t tessaro_asr_result_language_count(const tessaro_asr_result* result, size_t alternative_index) {
    const auto* a = alternative(result, alternative_index);
    return a != nullptr ? a->language_codes.size() : 0;
}

const char* tessaro_asr_result_language_code(const tessaro_asr_result* result, size_t alternative_index,
                                             size_t language_index) {
    const auto* a = alternative(result, alternative_index);
    // The language list has its own length, independent of the word count, so it needs its own
    // bound check.
    if (a == nullptr || language_index >= a->language_codes.size()) return kEmpty;
    return a->language_codes[language_index].c_str();
}

// Invalidates every string pointer obtained from this result; NULL is accepted.
void tessaro_asr_result_destroy(tessaro_asr_result* result) { delete result; }

// ---- Diarization ---------------------------------------------------------------
// Every argument failure of this family is reported with a text.

int tessaro_diar_create(const tessaro_diar_model_config* config, tessaro_diar_model** out) {
    // The argument checks sit inside `guarded` and throw, which is how they leave an error text;
    // the recognizer's entry points return early on NULL handles instead.
    return guarded([&] {
        if (out == nullptr) throw std::invalid_argument("out must not be NULL");
        *out = nullptr;
        const char* path = nullptr;
        // The path is read straight from the struct, so the size is tested first. With 8-byte
        // pointers and the field at offset 8, `struct_size` has to be at least 16; a shorter
        // record is treated as having no path.
        if (config != nullptr && config->struct_size >= offsetof(tessaro_diar_model_config, model_path) + sizeof path)
            path = config->model_path;
        // The NULL test must come first, as the second one reads the first character.
        if (path == nullptr || *path == '\0')
            throw std::invalid_argument("tessaro_diar_model_config.model_path is required");
        const auto geometry = tessaro::capi::diar_geometry_from(config);
        const int32_t device = tessaro::capi::diar_device_index_from(config);
        tessaro::asr::BatchingConfig batching;  // batching off, the engine's defaults
        auto handle = std::make_unique<tessaro_diar_model>();
        // Loading may throw, for instance on a preset name the engine refuses; the unfinished
        // handle is then freed and `*out` stays NULL.
        handle->diarizer = Diarizer::load(device, path, geometry, batching);
        *out = handle.release();
        return kOk;
    });
}

void tessaro_diar_destroy(tessaro_diar_model* model) { delete model; }

int32_t tessaro_diar_num_speakers(const tessaro_diar_model* model) {
    // With no model the count is 0, a value a caller can test before sizing buffers from it.
    return model != nullptr ? model->diarizer->num_speakers() : 0;
}

double tessaro_diar_seconds_per_frame(const tessaro_diar_model* model) {
    return model != nullptr ? model->diarizer->seconds_per_frame() : 0.0;
}

int tessaro_diar_stream_open(tessaro_diar_model* model, tessaro_diar_stream** out) {
    return guarded([&] {
        if (model == nullptr || out == nullptr) throw std::invalid_argument("model and out must not be NULL");
        *out = nullptr;
        auto handle = std::make_unique<tessaro_diar_stream>();
        // Only `live` is filled, which marks the handle as one that accepts pushes.
        handle->live = model->diarizer->streaming_diarize();
        *out = handle.release();
        return kOk;
    });
}

int tessaro_diar_stream_push_f32(tessaro_diar_stream* stream, const float* samples, size_t n_samples,
                                 int32_t sample_rate) {
    return guarded([&] {
        // An offline handle has no live stream, so it is refused here with a text instead of
        // leading to a NULL dereference.
        if (stream == nullptr || !stream->live) throw std::invalid_argument("not a live diarization stream");
        if (samples == nullptr && n_samples > 0) throw std::invalid_argument("samples must not be NULL");
        // A push of no samples still checks and fixes the stream's rate.
        stream->live->push(samples, n_samples, sample_rate);
        return kOk;
    });
}

int tessaro_diar_stream_finish(tessaro_diar_stream* stream) {
    return guarded([&] {
        if (stream == nullptr || !stream->live) throw std::invalid_argument("not a live diarization stream");
        // Nothing is moved out of the stream: the frame and segment functions go on reading from
        // the live object until the handle is closed.
        stream->live->finish();
        return kOk;
    });
}

void tessaro_diar_stream_close(tessaro_diar_stream* stream) { delete stream; }

// Processes the whole recording in one call and returns the same handle type as a live stream. The
// reading functions below work on it, while push and finish reject it.
int tessaro_diar_offline_f32(tessaro_diar_model* model, const float* samples, size_t n_samples, int32_t sample_rate,
                             tessaro_diar_stream** out) {
    return guarded([&] {
        if (model == nullptr || out == nullptr) throw std::invalid_argument("model and out must not be NULL");
        *out = nullptr;
        if (samples == nullptr && n_samples > 0) throw std::invalid_argument("samples must not be NULL");
        auto handle = std::make_unique<tessaro_diar_stream>();
        // The default segmentation given here does not limit the caller, as
        // `tessaro_diar_segments` derives its segments again from the stored probabilities.
        handle->stored = model->diarizer->diarize(samples, n_samples, sample_rate,
                                                  tessaro::asr::DiarizationMode::Offline,
                                                  tessaro::asr::DiarSegmentationCfg{});
        *out = handle.release();
        return kOk;
    });
}

// This is the total since the start of the audio; to size a buffer, subtract
// `tessaro_diar_frame_probs_start` from it.
int64_t tessaro_diar_frame_count(const tessaro_diar_stream* stream) {
    return stream != nullptr ? view_of(*stream).frame_count : 0;
}

int64_t tessaro_diar_frame_probs_start(const tessaro_diar_stream* stream) {
    return stream != nullptr ? view_of(*stream).first_frame : 0;
}

// The buffer needs (frame count - probs start) * speakers floats, all three available from the
// functions above.
int tessaro_diar_frame_probs(const tessaro_diar_stream* stream, float* out, size_t capacity_floats) {
    return guarded([&] {
        if (stream == nullptr || out == nullptr) throw std::invalid_argument("stream and out must not be NULL");
        const DiarView v = view_of(*stream);
        const int64_t frames = v.frame_count - v.first_frame;
        // With 1000 frames counted, the first held one at 400 and 4 speakers, 600 * 4 = 2400
        // floats are needed. If no frames are held the result is 0, and the call succeeds without
        // writing; testing the signs first also keeps a negative number out of the unsigned cast.
        const size_t needed = frames > 0 && v.speakers > 0 ? static_cast<size_t>(frames) * v.speakers : 0;
        // Tested before copying, so a buffer that is too small is left untouched and the error
        // text names the size required.
        if (needed > capacity_floats)
            throw std::invalid_argument("capacity_floats too small (need " + std::to_string(needed) + ")");
        // Never copy more than the engine holds, whatever its counters say.
        if (needed > v.probs->size()) throw std::runtime_error("diarization probabilities are incomplete");
        std::copy_n(v.probs->data(), needed, out);
        return kOk;
    });
}

// Meant to be called twice: once with `out` NULL to learn the count, then with an array of that
// size. On a live stream, a push in between can change the count.
int tessaro_diar_segments(const tessaro_diar_stream* stream, const tessaro_diar_segmentation_config* segmentation,
                          tessaro_diar_segment* out, size_t capacity, size_t* count) {
    return guarded([&] {
        if (stream == nullptr || count == nullptr) throw std::invalid_argument("stream and count must not be NULL");
        // NULL selects the default thresholds, and fields that are zero or not covered keep
        // theirs.
        const auto cfg = tessaro::capi::segmentation_from(segmentation);
        std::vector<tessaro::asr::DiarSegment> segments;
        if (stream->live) {
            segments = stream->live->segments(cfg);
        } else {
            // Recomputed from the stored probabilities so the configuration
            // given here applies.
            const auto& r = *stream->stored;
            segments = tessaro::asr::diar_segments_from_probs(r.frame_probabilities.data(), r.frame_count, r.speakers,
                                                              r.seconds_per_frame, cfg);
        }
        *count = segments.size();
        // The count is already stored, so both this size query and the capacity failure below tell
        // the caller how many segments there are.
        if (out == nullptr) return kOk;
        // Either all segments are written or none; a short array is not filled partially.
        if (capacity < segments.size())
            throw std::invalid_argument("capacity too small (need " + std::to_string(segments.size()) + ")");
        for (size_t i = 0; i < segments.size(); ++i) {
            out[i].start = segments[i].start;
            out[i].end = segments[i].end;
            // Speakers are numbered from 1 in this interface: the engine's index 0 goes out as 1,
            // and 3 as 4.
            out[i].speaker = segments[i].speaker + 1;
        }
        return kOk;
    });
}

}  // extern "C"
