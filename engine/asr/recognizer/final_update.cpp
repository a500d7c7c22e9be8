#include "asr/recognizer/final_update.h"

#include <algorithm>
#include <regex>

namespace tessaro::asr {

namespace {

std::vector<Hypothesis> hypotheses_of(Decoder& decoder, int count) {
    std::vector<Hypothesis> out;
    for (auto& tokens : decoder.additional_hypotheses(count))
        out.push_back(Hypothesis{detokenize_sentencepiece(tokens, decoder.vocab()), 0.0f, {}});
    return out;
}

}  // namespace

std::vector<std::string> extract_language_tags(std::string& text) {
    static const std::regex tag("<([A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,4})?)>", std::regex::ECMAScript);
    std::vector<std::string> codes;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it) {
        const std::string code = (*it)[1].str();
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
    if (codes.empty()) return codes;
    std::string out = std::regex_replace(text, tag, "");
    out = std::regex_replace(out, std::regex(" {2,}"), " ");
    const size_t first = out.find_first_not_of(' ');
    text = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(' ') - first + 1);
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
