#pragma once

// Restores punctuation and capitalisation in a plain transcript: WordPiece
// tokens through the punctuation model in windows that fit its sequence
// length, labels carried back to the words.

#include <cstdint>
#include <string>

#include "asr/postproc/pnc_model.h"
#include "asr/postproc/wordpiece.h"

namespace tessaro::asr::pnc {

class PncRunner {
public:
    explicit PncRunner(PncModel& model);

    // Words come back joined by single spaces; capitals and marks already in
    // the text are never removed.
    std::string postprocess(const std::string& text) const;

    struct Windows {
        int64_t length = 1;  // tokens per window, without the framing ids
        int64_t margin = 0;  // tokens each side a later window relabels
        int64_t stride = 1;
    };
    static Windows windows_for(int max_seq_length);

private:
    PncModel* model_;
    WordPieceTokenizer tokenizer_;
    int32_t upper_label_index_ = -1;
};

}  // namespace tessaro::asr::pnc
