// The clean-up every engine's text passes through before anything else
// sees it. It only ever removes from the ends: surrounding white space and
// trailing ellipses (models like to trail off with "..." on a cut-off take);
// the text itself is never cut inside. Part of the `transcription` module,
// in a header of its own so the engines can use it without including the
// module's face (mod.h), which includes them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace transcription {

// Without Unicode White_Space at either end and without trailing runs of
// U+2026 (any length), "." (two or more) and U+3002 (two or more), repeated
// until none is left; a single final "." or U+3002 stays.
std::string clean_transcript(std::string_view text);

// `text` without the run of `c` at its very end when that run holds at least
// `minimum` characters; none otherwise (and for an empty text).
std::optional<std::string> strip_trailing_run(std::string_view text, char32_t c, std::size_t minimum);

}  // namespace transcription
