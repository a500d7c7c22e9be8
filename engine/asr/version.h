#pragma once

namespace tessaro::asr {

// The engine's release, as the C interface reports it.
inline constexpr const char *kVersionText = "tessaro-asr 0.1.0";

// Name of the ggml release the engine was built against, read at run time
// so a mismatched libggml on the search path shows up in diagnostics.
const char *ggml_build_version();

}  // namespace tessaro::asr
