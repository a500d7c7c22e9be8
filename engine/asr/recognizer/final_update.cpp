#include "asr/recognizer/final_update.h"

#include <algorithm>

namespace tessaro::asr {

namespace {

std::vector<Hypothesis> hypotheses_of(Decoder& decoder, int count) {
    std::vector<Hypothesis> out;
    for (auto& tokens : decoder.additional_hypotheses(count))
        out.push_back(Hypothesis{detokenize_sentencepiece(tokens, decoder.vocab()), 0.0f, {}});
    return out;
}

// The length of the tag "<xx>", "<xxx>" or "<xx-YYYY>" (two or three
// letters, then optionally a hyphen and two to four letters or digits) that
// starts at text[at], or 0 when none starts there.
size_t language_tag_length(const std::string& text, size_t at) {
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto is_alnum = [&](char c) { return is_letter(c) || (c >= '0' && c <= '9'); };
    size_t i = at + 1;
    while (i < text.size() && i - at - 1 < 4 && is_letter(text[i])) ++i;
    const size_t letters = i - at - 1;
    if (letters < 2 || letters > 3) return 0;
    if (i < text.size() && text[i] == '-') {
        const size_t region = ++i;
        while (i < text.size() && i - region < 5 && is_alnum(text[i])) ++i;
        if (i - region < 2 || i - region > 4) return 0;
    }
    return i < text.size() && text[i] == '>' ? i - at + 1 : 0;
}

}  // namespace

std::vector<std::string> extract_language_tags(std::string& text) {
    std::vector<std::string> codes;
    std::string out;
    size_t copied = 0;
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        const size_t length = language_tag_length(text, at);
        if (length == 0) continue;
        std::string code = text.substr(at + 1, length - 2);
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
        out.append(text, copied, at - copied);
        copied = at + length;
        at = copied - 1;
    }
    if (codes.empty()) return codes;
    out.append(text, copied, std::string::npos);

    std::string spaced;
    spaced.reserve(out.size());
    for (const char c : out)
        if (c != ' ' || spaced.empty() || spaced.back() != ' ') spaced.push_back(c);
    const size_t first = spaced.find_first_not_of(' ');
    text = first == std::string::npos ? std::string() : spaced.substr(first, spaced.find_last_not_of(' ') - first + 1);
    return codes;
}

void close_utterance(Decoder* decoder, const AsrRequestOptions& options, std::vector<int32_t>& tokens,
                     std::string& transcript, StreamingUpdate& update) {
    update.is_final = true;
    update.transcript = transcript;
    if (decoder != nullptr) {
        decoder->finalize();
        std::string final_text = decoder->final_transcript();
        if (!final_text.empty()) update.transcript = std::move(final_text);
        if (options.enable_word_time_offsets || options.enable_speaker_diarization) update.words = decoder->word_timings();
        update.confidence = decoder->confidence();
        if (options.max_alternatives > 1) update.hypotheses = hypotheses_of(*decoder, options.max_alternatives);
    }
    tokens.clear();
    transcript.clear();
    if (decoder != nullptr) decoder->reset_utterance();
}

void fill_final_update(StreamingUpdate& update, Decoder* decoder, bool with_words, const std::string& transcript,
                       int max_alternatives, float audio_seconds) {
    update.is_final = true;
    update.transcript = transcript;
    update.audio_seconds = audio_seconds;
    if (decoder == nullptr) return;
    if (with_words) update.words = decoder->word_timings();
    update.confidence = decoder->confidence();
    if (max_alternatives >= 2) update.hypotheses = hypotheses_of(*decoder, max_alternatives);
}

}  // namespace tessaro::asr
