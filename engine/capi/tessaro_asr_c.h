/* C interface of the tessaro speech-recognition engine.
 *
 * Handles are opaque; every handle is allocated and freed by this library.
 * Records passed in begin with `struct_size`, set by the caller to the size
 * of the record as it knows it: a field is read only when `struct_size`
 * reaches past its end, so older callers keep working when records grow.
 * Reserved bytes are named members so that zero-initialising a record
 * clears them too. The offsets and sizes asserted at the end of this file
 * are the binary interface.
 *
 * Fallible calls return a status: 0 success, 1 invalid argument, 2 out of
 * memory, 3 other failure; `tessaro_asr_last_error` gives the calling
 * thread's text of its last failure. A call that fills an output handle sets
 * it to NULL first, so a caller owns nothing after a failure. */
#ifndef TESSARO_ASR_C_H
#define TESSARO_ASR_C_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TESSARO_ASR_API __attribute__((visibility("default")))
#else
#define TESSARO_ASR_API
#endif

typedef struct tessaro_asr_recognizer tessaro_asr_recognizer;
typedef struct tessaro_asr_stream tessaro_asr_stream;
typedef struct tessaro_asr_result tessaro_asr_result;
typedef struct tessaro_diar_model tessaro_diar_model;
typedef struct tessaro_diar_stream tessaro_diar_stream;

enum {
    TESSARO_ASR_OK = 0,
    TESSARO_ASR_INVALID_ARGUMENT = 1,
    TESSARO_ASR_OUT_OF_MEMORY = 2,
    TESSARO_ASR_FAILURE = 3
};

/* ---- Recognizer configuration ------------------------------------------
 * Numeric fields documented "> 0" or ">= 0" replace their default only
 * then, so a zero-filled record keeps every default. NULL text reads as
 * empty. */

typedef struct tessaro_asr_backend_config {
    size_t struct_size;
    int32_t device_index; /* negative: CPU only; 0 or more: that GPU (default 0) */
    uint8_t reserved_12[4];
} tessaro_asr_backend_config;

typedef struct tessaro_asr_model_config {
    size_t struct_size;
    const char *path; /* GGUF model file; required */
    const char *name; /* display name; empty: the model's own */
} tessaro_asr_model_config;

typedef struct tessaro_asr_streaming_config {
    size_t struct_size;
    float chunk_seconds;         /* default 0.16 */
    float left_padding_seconds;  /* default 1.92 */
    float right_padding_seconds; /* default 1.92 */
    int32_t right_context;       /* encoder frames, default 1 */
} tessaro_asr_streaming_config;

/* Settings of a language-model beam decoder the engine does not contain;
 * they are carried, not used. A non-empty `lm_path` selects that decoder. */
typedef struct tessaro_asr_decoder_config {
    size_t struct_size;
    int32_t type; /* 1: language-model beam decoder; anything else: greedy */
    uint8_t reserved_12[4];
    const char *lm_path;
    const char *lexicon_path;
    const char *third_path;
    int32_t first_size;  /* > 0, default 32 */
    int32_t second_size; /* > 0, default 16 */
    double first_value;  /* > 0, default 20.0 */
    double second_value; /* default 0.8 */
    double third_value;  /* default 1.0 */
    double fourth_value; /* > 0, default 10.0 */
} tessaro_asr_decoder_config;

typedef struct tessaro_asr_vad_config {
    size_t struct_size;
    const char *model_path;
    uint8_t enabled; /* mask non-speech before the encoder */
    uint8_t reserved_17[3];
    float speech_threshold;  /* > 0, default 0.5 */
    float silence_threshold; /* > 0, default 0.3 */
    uint8_t reserved_28[4];
} tessaro_asr_vad_config;

typedef struct tessaro_asr_endpointing_config {
    size_t struct_size;
    uint8_t enabled;
    uint8_t vad_based;
    uint8_t reserved_10[2];
    int32_t silence_ms; /* > 0, default 800 */
} tessaro_asr_endpointing_config;

typedef struct tessaro_asr_postprocessing_config {
    size_t struct_size;
    const char *profanity_list_path;
    const char *itn_model_dir;
    const char *pnc_model_path;
} tessaro_asr_postprocessing_config;

/* Diarizer geometry in diarizer frames, starting from the "streaming"
 * preset. */
typedef struct tessaro_asr_diarization_config {
    size_t struct_size;
    const char *model_path; /* non-empty: load a diarizer */
    int32_t chunk_len;              /* > 0, default 20 */
    int32_t chunk_right_context;    /* > 0, default 0 */
    int32_t chunk_left_context;     /* >= 0, default 0 */
    int32_t fifo_len;               /* > 0, default 80 */
    int32_t spkcache_len;           /* > 0, default 160 */
    int32_t spkcache_update_period; /* > 0, default 80 */
} tessaro_asr_diarization_config;

typedef struct tessaro_asr_batching_config {
    size_t struct_size;
    uint8_t enabled;
    uint8_t reserved_9[3];
    int32_t max_batch;        /* > 0, default 1024 */
    int32_t max_wait_us;      /* >= 0, default 5000 */
    int32_t queue_capacity;   /* > 0, default 2048 */
    int32_t cohort_window_us; /* >= 0, default 20000 */
    int32_t state_slots;      /* > 0, default 16 */
} tessaro_asr_batching_config;

/* NULL sub-records keep their group's defaults; only `model` is required. */
typedef struct tessaro_asr_config {
    size_t struct_size;
    const tessaro_asr_backend_config *backend;
    const tessaro_asr_model_config *model;
    const tessaro_asr_streaming_config *streaming;
    const tessaro_asr_decoder_config *decoder;
    const tessaro_asr_vad_config *vad;
    const tessaro_asr_endpointing_config *endpointing;
    const tessaro_asr_postprocessing_config *postprocessing;
    const tessaro_asr_diarization_config *diarization;
    const tessaro_asr_batching_config *batching;
} tessaro_asr_config;

/* ---- Recognition options ----------------------------------------------- */

typedef struct tessaro_asr_speech_context {
    size_t struct_size;         /* 32; elements always lie 32 bytes apart */
    const char *const *phrases; /* phrase_count texts; NULL entries are empty */
    size_t phrase_count;
    float boost;
    uint8_t reserved_28[4];
} tessaro_asr_speech_context;

typedef struct tessaro_asr_recognition_options {
    size_t struct_size;
    uint8_t reserved_8[8];
    const char *language_code; /* NULL, empty or "auto": the model chooses */
    uint8_t reserved_24;
    uint8_t enable_word_time_offsets;
    uint8_t enable_automatic_punctuation;
    uint8_t verbatim;
    uint8_t profanity_filter;
    uint8_t reserved_29[3];
    int32_t endpoint_silence_ms; /* > 0: this request's silence; else the recognizer's */
    uint8_t reserved_36[4];
    const tessaro_asr_speech_context *speech_contexts;
    size_t speech_context_count;
    int32_t max_alternatives; /* > 1, else 1 */
    uint8_t enable_speaker_diarization;
    uint8_t reserved_61[3];
    int32_t extra_int; /* > 0, else 8 */
    uint8_t reserved_68[4];
} tessaro_asr_recognition_options;

/* ---- Diarization records ------------------------------------------------ */

typedef struct tessaro_diar_model_config {
    size_t struct_size;
    const char *model_path; /* required */
    int32_t device_index;   /* negative: CPU only (default 0) */
    uint8_t reserved_20[4];
    const char *geometry_preset; /* "streaming" or "offline"; replaces the whole geometry */
    int32_t chunk_len;              /* > 0 */
    int32_t chunk_right_context;    /* > 0 */
    int32_t chunk_left_context;     /* >= 0 */
    int32_t fifo_len;               /* > 0 */
    int32_t spkcache_len;           /* > 0 */
    int32_t spkcache_update_period; /* > 0 */
} tessaro_diar_model_config;

/* Each value > 0 replaces its default. */
typedef struct tessaro_diar_segmentation_config {
    size_t struct_size;
    float start_threshold; /* default 0.641 */
    float end_threshold;   /* default 0.561 */
    double start_padding;  /* seconds, default 0.229 */
    double end_padding;    /* seconds, default 0.079 */
    double merge_gap;      /* seconds, default 0.296 */
    double min_duration;   /* seconds, default 0.511 */
} tessaro_diar_segmentation_config;

typedef struct tessaro_diar_segment {
    double start; /* seconds */
    double end;   /* seconds */
    int32_t speaker; /* counted from 1 */
    uint8_t reserved_20[4];
} tessaro_diar_segment;

/* ---- Library ------------------------------------------------------------ */

/* The calling thread's text of its last failure; "" when there was none.
 * Successful calls leave it in place. */
TESSARO_ASR_API const char *tessaro_asr_last_error(void);
/* Static text naming the library and its version, "tessaro-asr 0.1.0". */
TESSARO_ASR_API const char *tessaro_asr_version(void);

/* ---- Recognizer ----------------------------------------------------------- */

/* Each graph runs on as many CPU threads as its work pays for, at most 4, or
 * the value of the environment variable TESSARO_THREADS (1 to 64) when it is
 * set, and no more than the processors the machine has free; another value
 * there fails create with status 1. */
TESSARO_ASR_API int tessaro_asr_create(const tessaro_asr_config *config, tessaro_asr_recognizer **out);
/* Close every stream of the recognizer first; results may outlive it. */
TESSARO_ASR_API void tessaro_asr_destroy(tessaro_asr_recognizer *recognizer);

/* struct_size 72, max_alternatives 1, every other byte 0. */
TESSARO_ASR_API tessaro_asr_recognition_options tessaro_asr_recognition_options_default(void);

/* sample_rate 0: the model's rate. */
TESSARO_ASR_API int tessaro_asr_recognize_f32(tessaro_asr_recognizer *recognizer,
                                              const tessaro_asr_recognition_options *options, const float *samples,
                                              size_t n_samples, int32_t sample_rate, tessaro_asr_result **out);

/* ---- Streams -------------------------------------------------------------- */

TESSARO_ASR_API int tessaro_asr_streaming_recognize(tessaro_asr_recognizer *recognizer,
                                                    const tessaro_asr_recognition_options *options,
                                                    tessaro_asr_stream **out);
TESSARO_ASR_API int tessaro_asr_stream_push_f32(tessaro_asr_stream *stream, const float *samples, size_t n_samples,
                                                int32_t sample_rate);
TESSARO_ASR_API int tessaro_asr_stream_force_endpoint(tessaro_asr_stream *stream);
/* Keeps the final result for the next tessaro_asr_stream_next. */
TESSARO_ASR_API int tessaro_asr_stream_finish(tessaro_asr_stream *stream);
/* *out: a new result owned by the caller, or NULL when none is ready. */
TESSARO_ASR_API int tessaro_asr_stream_next(tessaro_asr_stream *stream, tessaro_asr_result **out);
TESSARO_ASR_API void tessaro_asr_stream_close(tessaro_asr_stream *stream);

/* ---- Results: never fail; NULL or an index out of range gives 0, 0.0,
 * false or "". Texts live until the result is destroyed. */

TESSARO_ASR_API bool tessaro_asr_result_is_final(const tessaro_asr_result *result);
TESSARO_ASR_API float tessaro_asr_result_audio_processed(const tessaro_asr_result *result);
TESSARO_ASR_API int32_t tessaro_asr_result_channel_tag(const tessaro_asr_result *result);
TESSARO_ASR_API size_t tessaro_asr_result_alternative_count(const tessaro_asr_result *result);
TESSARO_ASR_API const char *tessaro_asr_result_transcript(const tessaro_asr_result *result, size_t alternative_index);
TESSARO_ASR_API float tessaro_asr_result_confidence(const tessaro_asr_result *result, size_t alternative_index);
TESSARO_ASR_API size_t tessaro_asr_result_word_count(const tessaro_asr_result *result, size_t alternative_index);
TESSARO_ASR_API const char *tessaro_asr_result_word_text(const tessaro_asr_result *result, size_t alternative_index,
                                                         size_t word_index);
TESSARO_ASR_API int32_t tessaro_asr_result_word_speaker_tag(const tessaro_asr_result *result,
                                                            size_t alternative_index, size_t word_index);
TESSARO_ASR_API int32_t tessaro_asr_result_word_start_time(const tessaro_asr_result *result, size_t alternative_index,
                                                           size_t word_index);
TESSARO_ASR_API int32_t tessaro_asr_result_word_end_time(const tessaro_asr_result *result, size_t alternative_index,
                                                         size_t word_index);
TESSARO_ASR_API float tessaro_asr_result_word_confidence(const tessaro_asr_result *result, size_t alternative_index,
                                                         size_t word_index);
TESSARO_ASR_API size_t tessaro_asr_result_language_count(const tessaro_asr_result *result, size_t alternative_index);
TESSARO_ASR_API const char *tessaro_asr_result_language_code(const tessaro_asr_result *result,
                                                             size_t alternative_index, size_t language_index);
TESSARO_ASR_API void tessaro_asr_result_destroy(tessaro_asr_result *result);

/* ---- Diarization ---------------------------------------------------------- */

TESSARO_ASR_API int tessaro_diar_create(const tessaro_diar_model_config *config, tessaro_diar_model **out);
/* Open streams keep the model alive. */
TESSARO_ASR_API void tessaro_diar_destroy(tessaro_diar_model *model);
TESSARO_ASR_API int32_t tessaro_diar_num_speakers(const tessaro_diar_model *model);
TESSARO_ASR_API double tessaro_diar_seconds_per_frame(const tessaro_diar_model *model);
TESSARO_ASR_API int tessaro_diar_stream_open(tessaro_diar_model *model, tessaro_diar_stream **out);
/* sample_rate 0: the model's rate. */
TESSARO_ASR_API int tessaro_diar_stream_push_f32(tessaro_diar_stream *stream, const float *samples, size_t n_samples,
                                                 int32_t sample_rate);
TESSARO_ASR_API int tessaro_diar_stream_finish(tessaro_diar_stream *stream);
TESSARO_ASR_API void tessaro_diar_stream_close(tessaro_diar_stream *stream);
/* Diarizes a whole buffer in one full-context pass; the handle reads like a
 * finished stream. */
TESSARO_ASR_API int tessaro_diar_offline_f32(tessaro_diar_model *model, const float *samples, size_t n_samples,
                                             int32_t sample_rate, tessaro_diar_stream **out);
TESSARO_ASR_API int64_t tessaro_diar_frame_count(const tessaro_diar_stream *stream);
TESSARO_ASR_API int64_t tessaro_diar_frame_probs_start(const tessaro_diar_stream *stream);
/* Kept probabilities, frames x speakers row-major from the first kept frame. */
TESSARO_ASR_API int tessaro_diar_frame_probs(const tessaro_diar_stream *stream, float *out, size_t capacity_floats);
/* *count gets the number of segments; with out NULL this is a size query. */
TESSARO_ASR_API int tessaro_diar_segments(const tessaro_diar_stream *stream,
                                          const tessaro_diar_segmentation_config *segmentation,
                                          tessaro_diar_segment *out, size_t capacity, size_t *count);

#ifdef __cplusplus
}
#endif

/* ---- The binary layout ----------------------------------------------------- */

#ifdef __cplusplus
#define TESSARO_ASR_LAYOUT(cond) static_assert(cond, #cond)
#else
#define TESSARO_ASR_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_backend_config) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_backend_config, struct_size) == 0);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_backend_config, device_index) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_backend_config, reserved_12) == 12);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_model_config) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_model_config, path) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_model_config, name) == 16);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_streaming_config) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_streaming_config, chunk_seconds) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_streaming_config, left_padding_seconds) == 12);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_streaming_config, right_padding_seconds) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_streaming_config, right_context) == 20);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_decoder_config) == 80);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, type) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, reserved_12) == 12);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, lm_path) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, lexicon_path) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, third_path) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, first_size) == 40);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, second_size) == 44);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, first_value) == 48);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, second_value) == 56);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, third_value) == 64);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_decoder_config, fourth_value) == 72);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_vad_config) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_vad_config, model_path) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_vad_config, enabled) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_vad_config, reserved_17) == 17);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_vad_config, speech_threshold) == 20);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_vad_config, silence_threshold) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_vad_config, reserved_28) == 28);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_endpointing_config) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_endpointing_config, enabled) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_endpointing_config, vad_based) == 9);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_endpointing_config, reserved_10) == 10);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_endpointing_config, silence_ms) == 12);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_postprocessing_config) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_postprocessing_config, profanity_list_path) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_postprocessing_config, itn_model_dir) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_postprocessing_config, pnc_model_path) == 24);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_diarization_config) == 40);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_diarization_config, model_path) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_diarization_config, chunk_len) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_diarization_config, chunk_right_context) == 20);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_diarization_config, chunk_left_context) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_diarization_config, fifo_len) == 28);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_diarization_config, spkcache_len) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_diarization_config, spkcache_update_period) == 36);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_batching_config) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_batching_config, enabled) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_batching_config, reserved_9) == 9);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_batching_config, max_batch) == 12);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_batching_config, max_wait_us) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_batching_config, queue_capacity) == 20);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_batching_config, cohort_window_us) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_batching_config, state_slots) == 28);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_config) == 80);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, backend) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, model) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, streaming) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, decoder) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, vad) == 40);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, endpointing) == 48);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, postprocessing) == 56);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, diarization) == 64);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_config, batching) == 72);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_speech_context) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_speech_context, phrases) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_speech_context, phrase_count) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_speech_context, boost) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_speech_context, reserved_28) == 28);

TESSARO_ASR_LAYOUT(sizeof(tessaro_asr_recognition_options) == 72);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, reserved_8) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, language_code) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, reserved_24) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, enable_word_time_offsets) == 25);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, enable_automatic_punctuation) == 26);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, verbatim) == 27);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, profanity_filter) == 28);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, reserved_29) == 29);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, endpoint_silence_ms) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, reserved_36) == 36);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, speech_contexts) == 40);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, speech_context_count) == 48);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, max_alternatives) == 56);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, enable_speaker_diarization) == 60);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, reserved_61) == 61);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, extra_int) == 64);
TESSARO_ASR_LAYOUT(offsetof(tessaro_asr_recognition_options, reserved_68) == 68);

TESSARO_ASR_LAYOUT(sizeof(tessaro_diar_model_config) == 56);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, model_path) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, device_index) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, reserved_20) == 20);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, geometry_preset) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, chunk_len) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, chunk_right_context) == 36);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, chunk_left_context) == 40);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, fifo_len) == 44);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, spkcache_len) == 48);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_model_config, spkcache_update_period) == 52);

TESSARO_ASR_LAYOUT(sizeof(tessaro_diar_segmentation_config) == 48);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segmentation_config, start_threshold) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segmentation_config, end_threshold) == 12);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segmentation_config, start_padding) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segmentation_config, end_padding) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segmentation_config, merge_gap) == 32);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segmentation_config, min_duration) == 40);

TESSARO_ASR_LAYOUT(sizeof(tessaro_diar_segment) == 24);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segment, start) == 0);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segment, end) == 8);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segment, speaker) == 16);
TESSARO_ASR_LAYOUT(offsetof(tessaro_diar_segment, reserved_20) == 20);

#undef TESSARO_ASR_LAYOUT

#endif
