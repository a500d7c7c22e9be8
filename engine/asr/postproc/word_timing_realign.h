#pragma once

// Rebuilds a word list after a text normalisation rewrote the transcript:
// every written word of the new text takes its frames and confidence from
// the recognised words it came from, as an alignment text tells.

#include <string>
#include <vector>

#include "asr/decoder/decoder.h"

namespace tessaro::asr::postproc {

// Alignment text: lines "Token:\t<index>\t<spoken words>" and
// "Word:\t<any>\t<written word>\t<token index>". `words` is left unchanged
// when nothing could be aligned, else replaced as a whole.
void update_word_timings(std::vector<WordTiming>& words, const std::string& alignment);

}  // namespace tessaro::asr::postproc
