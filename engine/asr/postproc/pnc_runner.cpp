/*
 * Labels a transcript's WordPiece tokens window by window through the model and rebuilds the text
 * from its words. The constructor takes vocabulary, special ids and the capital label from the
 * model's config, and the model must outlive the runner, which keeps a pointer to it. Per-token
 * labels are gathered in two arrays first; the words are put together after the last window.
 */
#include "asr/postproc/pnc_runner.h"

#include <algorithm>
#include <vector>

namespace tessaro::asr::pnc {

PncRunner::PncRunner(PncModel& model)
    : model_(&model),
      tokenizer_(model.config().vocab, model.config().cls_id, model.config().sep_id, model.config().pad_id,
                 model.config().unk_id, 200) {
    const auto& labels = model.config().capit_labels;
    for (size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == "U") upper_label_index_ = static_cast<int32_t>(i);
}

// Two places go to the framing ids. Up to 128 inner tokens the windows just abut; above that they
// overlap by 64 so that labels near a cut can come from the better-placed window. A limit of 256
// gives length 254, margin 32, stride 190.
PncRunner::Windows PncRunner::windows_for(int max_seq_length) {
    const int64_t inner = static_cast<int64_t>(max_seq_length) - 2;
    if (inner <= 1) return {1, 0, 1};
    if (inner <= 128) return {inner, 0, inner};
    return {inner, 32, inner - 64};
}

std::string PncRunner::postprocess(const std::string& text) const {
    const std::vector<std::string> words = split_words(text);
    if (words.empty()) return text;
    const std::vector<WordPieceTokenizer::Token> tokens = tokenizer_.tokenize(text);
    if (tokens.empty()) return text;
    const PncConfig& config = model_->config();
    const int64_t N = static_cast<int64_t>(tokens.size());
    std::vector<int> punct(static_cast<size_t>(N), 0), capit(static_cast<size_t>(N), 0);

    const Windows w = windows_for(config.max_seq_length);
    std::vector<int32_t> ids;
    std::vector<int> p, c;
    for (int64_t s = 0, e = std::min(N, w.length);;) {
        ids.assign(1, config.cls_id);
        for (int64_t i = s; i < e; ++i) ids.push_back(tokens[static_cast<size_t>(i)].id);
        ids.push_back(config.sep_id);
        model_->infer(ids.data(), ids.size(), p, c);
        // Each token takes its labels from the one window where it has the
        // most context on both sides.
        int64_t keep = e - s;
        // Position j in the model's answer is token s + j - 1, since the cls id takes position 0.
        // With length 254 and 400 tokens, the first window labels tokens 0 to 221; the second
        // starts at 190, skips 32 and continues at 222, leaving no gap.
        if (e < N) keep = std::min(keep, w.length - w.margin);
        keep = std::min<int64_t>(keep, static_cast<int64_t>(std::min(p.size(), c.size())) - 1);
        const int64_t skip = s > 0 ? w.margin : 0;
        for (int64_t j = skip + 1; j <= keep && s + j - 1 < N; ++j) {
            punct[static_cast<size_t>(s + j - 1)] = p[static_cast<size_t>(j)];
            capit[static_cast<size_t>(s + j - 1)] = c[static_cast<size_t>(j)];
        }
        if (e == N) break;
        s += w.stride;
        if (s >= N) break;
        e = std::min(N, s + w.length);
    }

    // First and last token of every word.
    std::vector<int64_t> first(words.size(), -1), last(words.size(), -1);
    // Indexes words by the tokenizer's word_index, so split_words and the tokenizer must divide
    // the text alike. A word without tokens keeps -1 and is copied unchanged.
    for (int64_t t = 0; t < N; ++t) {
        const size_t word = static_cast<size_t>(tokens[static_cast<size_t>(t)].word_index);
        if (first[word] < 0) first[word] = t;
        last[word] = t;
    }
    std::string out;
    out.reserve(text.size() + words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        // As toupper in the C locale, whatever locale the host program set.
        if (first[i] >= 0 && capit[static_cast<size_t>(first[i])] == upper_label_index_ && !word.empty() &&
            word[0] >= 'a' && word[0] <= 'z')
            word[0] = static_cast<char>(word[0] - 32);
        if (last[i] >= 0) {
            const int label = punct[static_cast<size_t>(last[i])];
            if (label >= 0 && static_cast<size_t>(label) < config.punct_labels.size() &&
                config.punct_labels[static_cast<size_t>(label)] != "O")
                word += config.punct_labels[static_cast<size_t>(label)];
        }
        if (i > 0) out.push_back(' ');
        out += word;
    }
    return out;
}

}  // namespace tessaro::asr::pnc
