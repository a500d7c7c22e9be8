/*
 * Turns the C interface's size-tagged records into the engine's configuration structs. The
 * converters start from default values, wrap the caller's pointer in a `Record`, and overwrite a
 * field only when the record's own size covers it and the value passes that field's rule: taken as
 * is, positive only, or non-negative. The recognizer's configuration is nested: a top record holds
 * pointers to sub-records, and each one present is measured by its own size. An absent record or
 * an uncovered field therefore leaves the default standing, and no state is kept between calls.
 */
#include "records.h"

#include <cstddef>
#include <cstring>

namespace tessaro::capi {

namespace {

// The fields of one caller record that its `struct_size` covers.
class Record {
public:
    // Keeps only a borrowed pointer, so the caller's record must outlive this object.
    explicit Record(const void* record) : base_(static_cast<const unsigned char*>(record)) {
        // The size is taken from the record's first bytes, so a record has to begin with its
        // `size_t` size. With a NULL record `size_` stays 0 and reads report false.
        if (base_ != nullptr) std::memcpy(&size_, base_, sizeof size_);
    }

    bool present() const { return base_ != nullptr; }

    // Copies the field into `out` and returns true, or returns false and leaves `out` alone when
    // the record does not reach the field's last byte. T must have the exact width of the field.
    template <class T>
    bool read(size_t offset, T& out) const {
        // The order matters: the sizes are unsigned, so the subtraction would wrap if `offset`
        // were larger than `size_`. For a size of 12 and an offset of 8, a 4-byte field fits (4
        // bytes left), while an 8-byte pointer is refused.
        if (base_ == nullptr || size_ < offset || size_ - offset < sizeof(T)) return false;
        std::memcpy(&out, base_ + offset, sizeof(T));
        return true;
    }

    bool covers(size_t end) const { return base_ != nullptr && size_ >= end; }

    // NULL reads as the empty text.
    void copy_text(size_t offset, std::string& target) const {
        const char* text = nullptr;
        // A covered NULL is not the same as an uncovered field: the first clears the target, the
        // second keeps its default.
        if (read(offset, text)) target = text != nullptr ? text : "";
    }
    template <class T>
    void copy(size_t offset, T& target) const {
        T value{};
        if (read(offset, value)) target = value;
    }
    void copy_flag(size_t offset, bool& target) const {
        // Read as a byte because loading a `bool` that holds anything but 0 or 1 is undefined;
        // here a byte of 2 simply counts as true. A covered 0 switches the flag off even if its
        // default is on.
        uint8_t value = 0;
        if (read(offset, value)) target = value != 0;
    }
    template <class T, class Target>
    void apply_positive(size_t offset, Target& target) const {
        T value{};
        // Zero means "not set", so a zero-filled record keeps the defaults. Negative values and
        // NaN also fail the comparison and are ignored.
        if (read(offset, value) && value > 0) target = static_cast<Target>(value);
    }
    template <class T, class Target>
    void apply_non_negative(size_t offset, Target& target) const {
        T value{};
        // For fields where zero is a real setting: a covered 0 replaces the default, and only
        // negative values keep it.
        if (read(offset, value) && value >= 0) target = static_cast<Target>(value);
    }
    // A sub-record pointer of this record; NULL when not covered.
    template <class Sub>
    const Sub* sub(size_t offset) const {
        const Sub* pointer = nullptr;
        // Only the pointer itself is checked here; the size of what it points to is checked by the
        // `Record` built on it.
        return read(offset, pointer) ? pointer : nullptr;
    }

private:
    const unsigned char* base_;
    size_t size_ = 0;
};

// The offsets are fixed when the library is built, so a new field must go at the end of its
// struct: moving an existing one would make records from older callers read wrongly.
#define AT(type, field) offsetof(type, field)

void read_backend(const Record r, asr::RecognizerConfig& c) {
    r.copy(AT(tessaro_asr_backend_config, device_index), c.device_index);
}

void read_model(const Record r, asr::RecognizerConfig& c) {
    r.copy_text(AT(tessaro_asr_model_config, path), c.model.path);
    r.copy_text(AT(tessaro_asr_model_config, name), c.model.name);
}

// With plain copies, a zero-filled sub-record overwrites the default geometry with zeros, so a
// caller who passes this record has to fill in the fields it covers.
void read_streaming(const Record r, asr::RecognizerConfig& c) {
    // Copied unchecked: the recognizer rejects a bad geometry with its own text.
    r.copy(AT(tessaro_asr_streaming_config, chunk_seconds), c.streaming.chunk_seconds);
    r.copy(AT(tessaro_asr_streaming_config, left_padding_seconds), c.streaming.left_padding_seconds);
    r.copy(AT(tessaro_asr_streaming_config, right_padding_seconds), c.streaming.right_padding_seconds);
    r.copy(AT(tessaro_asr_streaming_config, right_context), c.streaming.right_context);
}

void read_decoder(const Record r, asr::DecoderConfig& d) {
    int32_t type = 0;
    // Only 1 selects type 1; any other covered value, such as 2 or -1, falls back to 0.
    if (r.read(AT(tessaro_asr_decoder_config, type), type)) d.type = type == 1 ? 1 : 0;
    r.copy_text(AT(tessaro_asr_decoder_config, lm_path), d.lm_path);
    r.copy_text(AT(tessaro_asr_decoder_config, lexicon_path), d.lexicon_path);
    r.copy_text(AT(tessaro_asr_decoder_config, third_path), d.beam_extra_path);
    r.apply_positive<int32_t>(AT(tessaro_asr_decoder_config, first_size), d.beam_size);
    r.apply_positive<int32_t>(AT(tessaro_asr_decoder_config, second_size), d.beam_size_token);
    r.apply_positive<double>(AT(tessaro_asr_decoder_config, first_value), d.beam_lm_weight);
    // This score and the next are taken unchecked, since zero and negative values are meaningful
    // for them; the weight and threshold around them must be positive to count.
    r.copy(AT(tessaro_asr_decoder_config, second_value), d.beam_word_score);
    r.copy(AT(tessaro_asr_decoder_config, third_value), d.beam_sil_score);
    r.apply_positive<double>(AT(tessaro_asr_decoder_config, fourth_value), d.beam_threshold);
    // Has to come after the type and path are read, because a language model path overrides the
    // caller's type: type 0 with a non-empty `lm_path` ends as type 1.
    if (!d.lm_path.empty()) d.type = 1;
}

void read_vad(const Record r, asr::RecognizerConfig& c) {
    r.copy_text(AT(tessaro_asr_vad_config, model_path), c.vad.model_path);
    r.copy_flag(AT(tessaro_asr_vad_config, enabled), c.vad.masker.enabled);
    r.apply_positive<float>(AT(tessaro_asr_vad_config, speech_threshold), c.vad.masker.speech_threshold);
    r.apply_positive<float>(AT(tessaro_asr_vad_config, silence_threshold), c.vad.masker.silence_threshold);
}

void read_endpointing(const Record r, asr::RecognizerConfig& c) {
    r.copy_flag(AT(tessaro_asr_endpointing_config, enabled), c.endpointing.enabled);
    r.copy_flag(AT(tessaro_asr_endpointing_config, vad_based), c.endpointing.vad_based);
    r.apply_positive<int32_t>(AT(tessaro_asr_endpointing_config, silence_ms), c.endpointing.silence_ms);
}

void read_postprocessing(const Record r, asr::RecognizerConfig& c) {
    r.copy_text(AT(tessaro_asr_postprocessing_config, profanity_list_path), c.postprocessing.profanity_list_path);
    r.copy_text(AT(tessaro_asr_postprocessing_config, itn_model_dir), c.postprocessing.itn_model_dir);
    r.copy_text(AT(tessaro_asr_postprocessing_config, pnc_model_path), c.postprocessing.pnc_model_path);
}

void read_diarization(const Record r, asr::RecognizerConfig& c) {
    auto& g = c.diarization.geometry;
    r.copy_text(AT(tessaro_asr_diarization_config, model_path), c.diarization.model_path);
    r.apply_positive<int32_t>(AT(tessaro_asr_diarization_config, chunk_len), g.chunk_len);
    r.apply_positive<int32_t>(AT(tessaro_asr_diarization_config, chunk_right_context), g.chunk_right_context);
    // The one geometry field that may be zero, so a zero-filled record sets it to 0 while the
    // other lengths keep their preset values.
    r.apply_non_negative<int32_t>(AT(tessaro_asr_diarization_config, chunk_left_context), g.chunk_left_context);
    r.apply_positive<int32_t>(AT(tessaro_asr_diarization_config, fifo_len), g.fifo_len);
    r.apply_positive<int32_t>(AT(tessaro_asr_diarization_config, spkcache_len), g.spkcache_len);
    r.apply_positive<int32_t>(AT(tessaro_asr_diarization_config, spkcache_update_period), g.spkcache_update_period);
}

void read_batching(const Record r, asr::BatchingConfig& b) {
    r.copy_flag(AT(tessaro_asr_batching_config, enabled), b.enabled);
    r.apply_positive<int32_t>(AT(tessaro_asr_batching_config, max_batch), b.max_batch);
    // Both microsecond fields accept 0 as a real value, unlike the sizes around them, which must
    // be at least 1.
    r.apply_non_negative<int32_t>(AT(tessaro_asr_batching_config, max_wait_us), b.max_wait_us);
    r.apply_positive<int32_t>(AT(tessaro_asr_batching_config, queue_capacity), b.queue_capacity);
    r.apply_non_negative<int32_t>(AT(tessaro_asr_batching_config, cohort_window_us), b.cohort_window_us);
    r.apply_positive<int32_t>(AT(tessaro_asr_batching_config, state_slots), b.state_slots);
}

// Reads one sub-record through `reader` when the top record covers and sets
// its pointer.
template <class Sub, class Reader>
void sub_record(const Record& top, size_t offset, Reader reader) {
    // A NULL pointer skips the reader, which leaves the whole group at its defaults.
    if (const Sub* sub = top.sub<Sub>(offset); sub != nullptr) reader(Record(sub));
}

}  // namespace

asr::RecognizerConfig recognizer_config_from(const tessaro_asr_config* config) {
    asr::RecognizerConfig c;
    // The preset must be in place before the diarization sub-record is read, as that reader
    // overwrites single fields of it.
    c.diarization.geometry = asr::DiarGeometry::preset("streaming");
    const Record top(config);
    if (!top.present()) return c;
    sub_record<tessaro_asr_backend_config>(top, AT(tessaro_asr_config, backend), [&](Record r) { read_backend(r, c); });
    sub_record<tessaro_asr_model_config>(top, AT(tessaro_asr_config, model), [&](Record r) { read_model(r, c); });
    sub_record<tessaro_asr_streaming_config>(top, AT(tessaro_asr_config, streaming),
                                             [&](Record r) { read_streaming(r, c); });
    sub_record<tessaro_asr_decoder_config>(top, AT(tessaro_asr_config, decoder),
                                           [&](Record r) { read_decoder(r, c.decoder); });
    sub_record<tessaro_asr_vad_config>(top, AT(tessaro_asr_config, vad), [&](Record r) { read_vad(r, c); });
    sub_record<tessaro_asr_endpointing_config>(top, AT(tessaro_asr_config, endpointing),
                                               [&](Record r) { read_endpointing(r, c); });
    sub_record<tessaro_asr_postprocessing_config>(top, AT(tessaro_asr_config, postprocessing),
                                                  [&](Record r) { read_postprocessing(r, c); });
    sub_record<tessaro_asr_diarization_config>(top, AT(tessaro_asr_config, diarization),
                                               [&](Record r) { read_diarization(r, c); });
    sub_record<tessaro_asr_batching_config>(top, AT(tessaro_asr_config, batching),
                                            [&](Record r) { read_batching(r, c.batching); });
    return c;
}

RequestOptions request_options_from(const tessaro_asr_recognition_options* options) {
    RequestOptions out;
    const Record r(options);
    if (!r.present()) return out;
    auto& o = out.options;
    r.copy_text(AT(tessaro_asr_recognition_options, language_code), out.language);
    r.copy_flag(AT(tessaro_asr_recognition_options, enable_word_time_offsets), o.enable_word_time_offsets);
    r.copy_flag(AT(tessaro_asr_recognition_options, enable_automatic_punctuation), o.enable_automatic_punctuation);
    r.copy_flag(AT(tessaro_asr_recognition_options, verbatim), o.verbatim);
    r.copy_flag(AT(tessaro_asr_recognition_options, profanity_filter), o.profanity_filter);
    r.apply_positive<int32_t>(AT(tessaro_asr_recognition_options, endpoint_silence_ms), o.endpoint_silence_ms);

    // The pointer and its count are read together or not at all.
    if (r.covers(AT(tessaro_asr_recognition_options, speech_context_count) + sizeof(size_t))) {
        // Elements are indexed with the struct size this library was built with and carry no size
        // of their own, so the layout of a speech context cannot grow the way the records do.
        const tessaro_asr_speech_context* contexts = nullptr;
        size_t count = 0;
        r.read(AT(tessaro_asr_recognition_options, speech_contexts), contexts);
        r.read(AT(tessaro_asr_recognition_options, speech_context_count), count);
        if (contexts != nullptr) {
            // An absurd count makes `reserve` throw; the entry points call this function inside
            // `guarded`, which turns that into a status.
            o.speech_contexts.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                const tessaro_asr_speech_context& context = contexts[i];
                asr::AsrRequestOptions::Boost boost;
                boost.boost = context.boost;
                // A context without phrases is still added, with its boost and an empty list. A
                // NULL phrase inside a list becomes empty text, so the number of phrases stays
                // equal to `phrase_count`.
                if (context.phrases != nullptr) {
                    boost.phrases.reserve(context.phrase_count);
                    for (size_t p = 0; p < context.phrase_count; ++p)
                        boost.phrases.emplace_back(context.phrases[p] != nullptr ? context.phrases[p] : "");
                }
                o.speech_contexts.push_back(std::move(boost));
            }
        }
    }

    int32_t alternatives = 0;
    // Values of 1 or less, including a zero-filled field, leave the engine's default in place.
    if (r.read(AT(tessaro_asr_recognition_options, max_alternatives), alternatives) && alternatives > 1)
        o.max_alternatives = alternatives;
    r.copy_flag(AT(tessaro_asr_recognition_options, enable_speaker_diarization), o.enable_speaker_diarization);
    r.apply_positive<int32_t>(AT(tessaro_asr_recognition_options, extra_int), o.extra_int);
    return out;
}

asr::DiarGeometry diar_geometry_from(const tessaro_diar_model_config* config) {
    asr::DiarGeometry g = asr::DiarGeometry::preset("streaming");
    const Record r(config);
    std::string preset;
    r.copy_text(AT(tessaro_diar_model_config, geometry_preset), preset);
    // A named preset replaces the whole geometry, so it must be applied before the single fields.
    // With a preset named, `chunk_len` 100 and `fifo_len` 0, the chunk length becomes 100 and the
    // FIFO length stays the preset's.
    if (!preset.empty()) g = asr::DiarGeometry::preset(preset);
    r.apply_positive<int32_t>(AT(tessaro_diar_model_config, chunk_len), g.chunk_len);
    r.apply_positive<int32_t>(AT(tessaro_diar_model_config, chunk_right_context), g.chunk_right_context);
    r.apply_non_negative<int32_t>(AT(tessaro_diar_model_config, chunk_left_context), g.chunk_left_context);
    r.apply_positive<int32_t>(AT(tessaro_diar_model_config, fifo_len), g.fifo_len);
    r.apply_positive<int32_t>(AT(tessaro_diar_model_config, spkcache_len), g.spkcache_len);
    r.apply_positive<int32_t>(AT(tessaro_diar_model_config, spkcache_update_period), g.spkcache_update_period);
    return g;
}

int32_t diar_device_index_from(const tessaro_diar_model_config* config) {
    int32_t device = 0;
    // Device 0 is the answer for a NULL config or one too short to hold the field; a covered value
    // is passed on unchecked, even if negative.
    Record(config).copy(AT(tessaro_diar_model_config, device_index), device);
    return device;
}

// A NULL config yields the plain defaults. Zero cannot be requested through these fields: a
// `merge_gap` of 0 keeps the default gap.
asr::DiarSegmentationCfg segmentation_from(const tessaro_diar_segmentation_config* config) {
    asr::DiarSegmentationCfg s;
    const Record r(config);
    r.apply_positive<float>(AT(tessaro_diar_segmentation_config, start_threshold), s.start_threshold);
    r.apply_positive<float>(AT(tessaro_diar_segmentation_config, end_threshold), s.end_threshold);
    r.apply_positive<double>(AT(tessaro_diar_segmentation_config, start_padding), s.start_padding);
    r.apply_positive<double>(AT(tessaro_diar_segmentation_config, end_padding), s.end_padding);
    r.apply_positive<double>(AT(tessaro_diar_segmentation_config, merge_gap), s.merge_gap);
    r.apply_positive<double>(AT(tessaro_diar_segmentation_config, min_duration), s.min_duration);
    return s;
}

#undef AT

}  // namespace tessaro::capi
