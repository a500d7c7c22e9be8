#pragma once

// Everything a Recognizer is built from.

#include <cstdint>
#include <string>

#include "asr/batching.h"
#include "asr/diarization/geometry.h"
#include "asr/postproc/postprocessor.h"
#include "asr/recognition_records.h"
#include "asr/vad/silero_vad.h"

namespace tessaro::asr {

struct RecognizerConfig {
    // Negative: CPU only; 0 or more: the GPU of that index.
    int32_t device_index = 0;
    BatchingConfig batching;

    struct Model {
        std::string path;
        std::string name;  // empty: the model's own name
    } model;

    struct Streaming {
        float chunk_seconds = 0.16f;
        float left_padding_seconds = 1.92f;   // buffered CTC window only
        float right_padding_seconds = 1.92f;  // buffered CTC window only
        int32_t right_context = 1;            // cache-aware encoder frames; negative: the trained one
    } streaming;

    DecoderConfig decoder;

    struct Vad {
        std::string model_path;  // empty: no voice-activity model
        VadMaskerCfg masker;     // masker.enabled: mask non-speech features before the encoder
    } vad;

    struct Endpointing {
        bool enabled = false;
        bool vad_based = false;
        float silence_ms = 800.0f;
    } endpointing;

    struct Diarization {
        std::string model_path;  // empty: no diarizer
        std::string preset;      // when set, replaces `geometry`
        DiarGeometry geometry;
    } diarization;

    postproc::PostprocConfig postprocessing;
    bool verbose = true;
};

}  // namespace tessaro::asr
