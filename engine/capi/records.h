#pragma once

// Reading the interface's versioned records into the engine's own
// configuration types. A field is read only when the caller's `struct_size`
// reaches past its end, and every read copies bytes, so a record that ends
// at the last byte of a readable page is never read beyond.

#include <string>

#include "asr/diarization/geometry.h"
#include "asr/recognition_records.h"
#include "asr/recognizer/recognizer_config.h"
#include "tessaro_asr_c.h"

namespace tessaro::capi {

// Defaults of every group, overridden by the sub-records present. The
// model path is not checked here.
asr::RecognizerConfig recognizer_config_from(const tessaro_asr_config* config);

struct RequestOptions {
    asr::AsrRequestOptions options;
    std::string language;
};
RequestOptions request_options_from(const tessaro_asr_recognition_options* options);

// The diarizer's geometry from the "streaming" preset (or the named one)
// and the record's positive fields; the preset name is checked by the engine.
asr::DiarGeometry diar_geometry_from(const tessaro_diar_model_config* config);
int32_t diar_device_index_from(const tessaro_diar_model_config* config);
asr::DiarSegmentationCfg segmentation_from(const tessaro_diar_segmentation_config* config);

}  // namespace tessaro::capi
