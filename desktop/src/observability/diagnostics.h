// Stable failure codes: reports say what went wrong without the wording of
// the error, which may carry user data and changes between releases.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace observability::diagnostics {

// A dotted failure code ("network.timeout", "audio.no_samples"); never empty,
// "native.unclassified" when nothing matches.
std::string_view failure_code(std::string_view text);

// The kind of an audio or permission failure ("device_in_use"), or none.
std::optional<std::string_view> audio_error_kind(std::string_view text);

// A Windows status code carried in the text as "(0x8889000a)" or
// "(os error -2147024891)"; only failure statuses (negative values) count.
std::optional<std::int32_t> windows_hresult(std::string_view text);

}  // namespace observability::diagnostics
