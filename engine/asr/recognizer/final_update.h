#pragma once

// Language tags in a transcript, and the two ways a streaming runner turns
// its decoder's state into the final update of an utterance.

#include <string>
#include <vector>

#include "asr/decoder/decoder.h"
#include "asr/recognition_records.h"

namespace tessaro::asr {

// The codes of every "<xx>" / "<xx-YYYY>" tag in `text`, first appearance
// first; when there is at least one, `text` loses the tags, runs of spaces
// and its outer spaces. A text without tags is left untouched.
std::vector<std::string> extract_language_tags(std::string& text);

// An end of utterance: finalizes the decoder, fills the final update and
// empties the runner's utterance tokens and transcript.
void close_utterance(Decoder* decoder, const AsrRequestOptions& options, std::vector<int32_t>& tokens,
                     std::string& transcript, StreamingUpdate& update);

// The end of a stream, whose decoder the caller has already finalized.
void fill_final_update(StreamingUpdate& update, Decoder* decoder, bool with_words, const std::string& transcript,
                       int max_alternatives, float audio_seconds);

}  // namespace tessaro::asr
