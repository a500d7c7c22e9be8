/*
 * Turns audio samples into text and timed segments with three networks: the preprocessor makes
 * features, the encoder turns them into frames, and the joint decoder picks tokens frame by frame.
 * transcribe_with puts silence before the audio, calls infer and takes that silence off the
 * segment times again. infer sends the samples through recognize_batch as a batch of one and
 * groups the tokens by the granularity asked for. The decoder's state lives inside one
 * decode_greedy call, so nothing carries over from one transcription to the next.
 */
#include "voxtrel/onnx/parakeet.h"

#include "platform/log/log.h"
#include "platform/unicode/text.h"
#include "voxtrel/decode/tokens.h"

// Has to be defined before the header is included, because it decides that names such as
// pcre2_compile mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace voxtrel::onnx::parakeet {
namespace {

constexpr std::string_view TARGET = "voxtrel::onnx::parakeet";

// Counted in samples, 4000 being 0.25 s at 16 kHz. It must agree with LEADING_SILENCE_SECONDS, or
// the times would be shifted by the wrong amount.
constexpr std::size_t LEADING_SILENCE = 4000;  // 0.25 s
constexpr float LEADING_SILENCE_SECONDS = 0.25f;
// The time step between encoder frames: a token found at frame 25 starts at 2.0 s.
constexpr float FRAME_SECONDS = 0.08f;
// Bounds the work on one frame, so a decoder that keeps answering with tokens still reaches the
// end of the audio.
constexpr int MAX_TOKENS_PER_FRAME = 10;
// The last token has no successor to mark its end, so it gets this length.
constexpr float LAST_TOKEN_SECONDS = 0.05f;

TranscribeError inference(std::string text) { return TranscribeError::inference(std::move(text)); }
TranscribeError missing_output(std::string_view name) { return inference("Missing output: " + std::string(name)); }

// A tensor output of the expected element type: its dimensions and data.
template <class T>
struct TensorView {
    std::vector<std::int64_t> dims;
    // Not owned: it points into the tensor of the value the view was made from, which must outlive
    // the view.
    const T *data = nullptr;
    std::size_t count = 0;
};

template <class T>
std::expected<TensorView<T>, TranscribeError> view(const session::Value &value, ONNXTensorElementDataType expected) {
    auto info = value.tensor_info();
    if (!info) return std::unexpected(inference(info.error()));
    // The type is compared before the data is cast, since the cast below cannot check it.
    if (info->first != expected) return std::unexpected(ShapeError{ShapeError::Kind::IncompatibleLayout}.to_error());
    auto count = element_count(info->second);
    if (!count) return std::unexpected(count.error().to_error());
    auto data = value.raw_data();
    if (!data) return std::unexpected(inference(data.error()));
    return TensorView<T>{std::move(info->second), static_cast<const T *>(*data), *count};
}

// Lengths come as 64-bit integers from the networks we know; 32-bit ones are
// read as well rather than refused.
std::expected<std::vector<std::int64_t>, TranscribeError> read_lengths(const session::Value &value) {
    auto info = value.tensor_info();
    if (!info) return std::unexpected(inference(info.error()));
    auto count = element_count(info->second);
    if (!count) return std::unexpected(count.error().to_error());
    auto data = value.raw_data();
    if (!data) return std::unexpected(inference(data.error()));
    // Both branches copy the lengths, so the result no longer depends on the tensor; the other one
    // also widens each number to 64 bits.
    if (info->first == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
        const auto *p = static_cast<const std::int64_t *>(*data);
        return std::vector<std::int64_t>(p, p + *count);
    }
    if (info->first == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32) {
        const auto *p = static_cast<const std::int32_t *>(*data);
        return std::vector<std::int64_t>(p, p + *count);
    }
    return std::unexpected(ShapeError{ShapeError::Kind::IncompatibleLayout}.to_error());
}

// The decoder state inputs start as zeros of (first dimension, 1, third
// dimension) of their declared shape.
std::expected<Array<float>, TranscribeError> initial_state(const session::Session &decoder, std::string_view name) {
    const session::IoInfo *input = decoder.input(name);
    if (!input) return std::unexpected(inference("Missing input: " + std::string(name)));
    if (input->type != ONNX_TYPE_TENSOR)
        return std::unexpected(inference("Failed to get tensor shape for " + std::string(name)));
    // The third dimension is read below, so a shorter shape is refused here.
    if (input->dims.size() < 3) return std::unexpected(ShapeError{ShapeError::Kind::OutOfBounds}.to_error());
    // The middle dimension is the batch, fixed at 1 whatever the model declares: {2, -1, 640}
    // gives zeros of {2, 1, 640}. A negative first or third dimension is refused by zeros().
    auto zeros = Array<float>::zeros({input->dims[0], 1, input->dims[2]});
    if (!zeros) return std::unexpected(zeros.error().to_error());
    return std::move(*zeros);
}

// The highest score; among equal ones the later index. None for no scores
// (or only NaNs), which counts as blank.
std::optional<std::int32_t> best_token(const float *scores, std::size_t count) {
    std::optional<std::int32_t> best;
    float best_score = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        // Comparisons with NaN are false, so a NaN taken as the first best could never be
        // replaced.
        if (std::isnan(scores[i])) continue;
        // The test of best lets the first number win even when all scores are negative. Scores
        // 0.5, 0.9, 0.9 give index 2.
        if (!best || scores[i] >= best_score) {
            best = static_cast<std::int32_t>(i);
            best_score = scores[i];
        }
    }
    return best;
}

bool is_blank_text(std::string_view text) { return platform::unicode::trim_white_space(text).empty(); }

// Takes the leading silence off a time and stops at zero: 1.0 becomes 0.75, and 0.08, which lies
// within the silence, becomes 0.
float shifted(float seconds) {
    const float value = seconds - LEADING_SILENCE_SECONDS;
    return value > 0.0f ? value : 0.0f;  // NaN too
}

struct SpaceRule {
    pcre2_code *code = nullptr;
    SpaceRule() {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // The alternatives match white space at the very start, white space not followed by a word
        // character, and white space right before one. Only the last sets group 1, which marks the
        // blank as worth keeping. " Hello , world" thus becomes "Hello, world". With PCRE2_UCP, \s
        // and \b follow Unicode, so accented letters count as word characters.
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\A\s|\s\B|(\s)\b)"), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    }
};

// Compiled on first use and then kept for the life of the process. Matching only reads the
// compiled pattern, and each caller brings its own match data, so it can be shared.
const SpaceRule &space_rule() {
    static const SpaceRule rule;
    return rule;
}

}  // namespace

std::string join_token_texts(std::span<const std::string> texts) {
    std::string joined;
    for (const std::string &text : texts) joined += text;
    const SpaceRule &rule = space_rule();
    // If the pattern did not compile, the text is returned with its blanks as they are rather than
    // failing the transcription.
    if (joined.empty() || !rule.code) return joined;
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data *)> match(
        pcre2_match_data_create_from_pattern(rule.code, nullptr), pcre2_match_data_free);
    // Every replacement is at most as long as its match.
    std::string out(joined.size() + 1, '\0');
    // On the way in this is the capacity including the terminating zero, hence the extra byte
    // above; on the way out it is the length without it, which resize() then applies.
    PCRE2_SIZE length = out.size();
    // In the extended syntax this yields one blank if group 1 took part in the match and nothing
    // otherwise, so a kept tab also becomes a blank.
    static constexpr char replacement[] = "${1:+ :}";
    const int status = pcre2_substitute(
        rule.code, reinterpret_cast<PCRE2_SPTR>(joined.data()), joined.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED, match.get(), nullptr,
        reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED, reinterpret_cast<PCRE2_UCHAR *>(out.data()),
        &length);
    if (status < 0) return joined;  // only ill-formed UTF-8, which the vocabulary never holds
    out.resize(length);
    return out;
}

// Ids outside the vocabulary are dropped without a trace. decode_greedy only picks ids below the
// vocabulary's size, which keeps the texts in step with the frame times; a dropped id would shift
// every later text against its time.
std::vector<std::string> token_texts(std::span<const std::int32_t> ids, const std::vector<std::string> &vocab) {
    std::vector<std::string> texts;
    for (std::int32_t id : ids) {
        if (id >= 0 && static_cast<std::size_t>(id) < vocab.size()) texts.push_back(vocab[static_cast<std::size_t>(id)]);
    }
    return texts;
}

// The span must not be empty, since the first and last token are read for the times. The word runs
// from the start of its first token to the end of its last.
Word create_word_from_tokens(std::span<const Token> tokens) {
    Word word;
    std::string text;
    for (const Token &token : tokens) text += token.text;
    word.text = std::string(platform::unicode::trim_white_space(text));
    word.start = tokens.front().start;
    word.end = tokens.back().end;
    word.tokens.assign(tokens.begin(), tokens.end());
    return word;
}

// Collects tokens until one begins with a blank, which opens the next word: " Hel", "lo", " world"
// give "Hello" and "world".
std::vector<Word> group_tokens_into_words(std::span<const Token> tokens) {
    std::vector<Word> words;
    std::vector<Token> current;
    // Does nothing when no tokens are waiting, which covers the first token of the input and an
    // input without tokens, and keeps create_word_from_tokens from getting an empty span.
    const auto close = [&] {
        if (current.empty()) return;
        Word word = create_word_from_tokens(current);
        if (!word.text.empty()) words.push_back(std::move(word));
        current.clear();
    };
    for (const Token &token : tokens) {
        // A token of white space alone neither ends the current word nor becomes part of it.
        if (token.is_blank_text) continue;
        // The vocabulary loader has already written the mark as a blank; the second test serves
        // tokens whose texts still hold it.
        if (token.text.starts_with(' ') || token.text.starts_with("\u2581")) close();
        current.push_back(token);
    }
    // No further token follows to close the last word.
    close();
    return words;
}

// vocab_size_ is taken from the member, because the parameter has been moved from by then. This
// relies on vocab_ being declared before vocab_size_.
ParakeetModel::ParakeetModel(session::Session encoder, session::Session decoder_joint, session::Session preprocessor,
                             std::vector<std::string> vocab, std::int32_t blank_id)
    : encoder_(std::move(encoder)), decoder_joint_(std::move(decoder_joint)), preprocessor_(std::move(preprocessor)),
      vocab_(std::move(vocab)), vocab_size_(static_cast<std::uint32_t>(vocab_.size())), blank_id_(blank_id) {}

std::expected<ParakeetModel, TranscribeError> ParakeetModel::load(const std::filesystem::path &folder,
                                                                  session::Quantization quantization) {
    const auto encoder_path = session::resolve_model_path(folder, "encoder-model", quantization);
    const auto decoder_path = session::resolve_model_path(folder, "decoder_joint-model", quantization);
    // The preprocessor has one fixed file name, whatever quantization was chosen for the other
    // two.
    const auto preprocessor_path = folder / "nemo128.onnx";
    auto encoder = session::build_session(encoder_path, std::nullopt);
    if (!encoder) return std::unexpected(inference(encoder.error()));
    auto decoder = session::build_session(decoder_path, std::nullopt);
    if (!decoder) return std::unexpected(inference(decoder.error()));
    auto preprocessor = session::build_session(preprocessor_path, std::nullopt);
    if (!preprocessor) return std::unexpected(inference(preprocessor.error()));
    auto vocab = decode::tokens::load_vocab(folder / "vocab.txt");
    if (!vocab) return std::unexpected(TranscribeError::io(vocab.error()));
    // Decoding cannot work without this id: it is the first target given to the decoder and the
    // answer that moves on to the next frame.
    if (!vocab->blank_id) return std::unexpected(TranscribeError::io("Missing <blk> token in vocabulary"));
    platform::log::info(TARGET, "Loaded vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(), *vocab->blank_id);
    return ParakeetModel(std::move(*encoder), std::move(*decoder), std::move(*preprocessor), std::move(vocab->tokens),
                         *vocab->blank_id);
}

std::expected<TranscriptionResult, TranscribeError> ParakeetModel::transcribe_with(
    std::span<const float> samples, const TranscribeOptions &options) const {
    // The vector starts as zeros, so copying the samples behind the first 4000 entries leaves
    // silence in front.
    std::vector<float> padded(LEADING_SILENCE + samples.size(), 0.0f);
    std::ranges::copy(samples, padded.begin() + LEADING_SILENCE);
    auto result = infer(padded, options.granularity.value_or(TimestampGranularity::Token));
    if (!result) return result;
    if (result->segments) {
        // Times were measured on the padded audio, so both ends move back together. A segment
        // lying wholly within the silence ends up with zero length at 0.
        for (TranscriptionSegment &segment : *result->segments) {
            segment.start = shifted(segment.start);
            segment.end = shifted(segment.end);
        }
    }
    return result;
}

std::expected<TranscriptionResult, TranscribeError> ParakeetModel::infer(std::span<const float> samples,
                                                                        TimestampGranularity granularity) const {
    const auto count = static_cast<std::int64_t>(samples.size());
    // A batch of one: the shape is {1, samples}, and the length tensor holds that one count.
    auto waveforms = Array<float>::from_vec({1, count}, std::vector<float>(samples.begin(), samples.end()));
    if (!waveforms) return std::unexpected(waveforms.error().to_error());
    auto lengths = Array<std::int64_t>::from_vec({1}, {count});
    if (!lengths) return std::unexpected(lengths.error().to_error());
    auto batch = recognize_batch(*waveforms, *lengths);
    if (!batch) return std::unexpected(batch.error());
    if (batch->empty()) return std::unexpected(inference("No transcription result returned"));
    TimestampedResult &first = batch->front();

    std::vector<Token> tokens;
    // The loop indexes both lists, so it stops at the shorter one.
    const std::size_t n = std::min(first.tokens.size(), first.timestamps.size());
    for (std::size_t k = 0; k < n; ++k) {
        const float start = first.timestamps[k];
        // A token ends where the next one starts. Times 0.40, 0.40 and 0.64 give the ends 0.40,
        // 0.64 and 0.69, so a token sharing its frame with the next has no length.
        const float end = k + 1 < first.timestamps.size() ? first.timestamps[k + 1] : start + LAST_TOKEN_SECONDS;
        tokens.push_back({first.tokens[k], start, end, is_blank_text(first.tokens[k])});
    }

    std::vector<TranscriptionSegment> segments;
    switch (granularity) {
    case TimestampGranularity::Token:
        for (const Token &token : tokens) segments.push_back({token.text, token.start, token.end});
        break;
    case TimestampGranularity::Word:
        for (const Word &word : group_tokens_into_words(tokens)) segments.push_back({word.text, word.start, word.end});
        break;
    case TimestampGranularity::Segment: {
        const std::vector<Word> words = group_tokens_into_words(tokens);
        std::size_t begin = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // The mark may stand anywhere in the word, so a closing quote after it does not
            // matter, and "3.5" closes a segment as well.
            const bool ends_sentence = words[i].text.find_first_of(".!?") != std::string::npos;
            // The last word closes a segment even without a mark, so no trailing words are lost:
            // "Hi.", "How", "are" give "Hi." and "How are".
            if (!ends_sentence && i + 1 < words.size()) continue;
            TranscriptionSegment segment{"", words[begin].start, words[i].end};
            for (std::size_t w = begin; w <= i; ++w) segment.text += (w > begin ? " " : "") + words[w].text;
            if (!is_blank_text(segment.text)) segments.push_back(std::move(segment));
            begin = i + 1;
        }
        break;
    }
    }
    // The text is moved out of the batch result last; the segments hold their own copies of the
    // token texts.
    return TranscriptionResult{std::move(first.text), std::move(segments)};
}

std::expected<std::vector<TimestampedResult>, TranscribeError> ParakeetModel::recognize_batch(
    const Array<float> &waveforms, const Array<std::int64_t> &lengths) const {
    // The runtime only reads the inputs; it takes them as mutable memory.
    auto &waveform_data = const_cast<Array<float> &>(waveforms);
    auto &length_data = const_cast<Array<std::int64_t> &>(lengths);
    auto wave_value = session::Value::borrow(waveform_data.data(), waveforms.shape());
    if (!wave_value) return std::unexpected(inference(wave_value.error()));
    auto lens_value = session::Value::borrow(length_data.data(), lengths.shape());
    if (!lens_value) return std::unexpected(inference(lens_value.error()));

    const char *const pre_names[] = {"waveforms", "waveforms_lens"};
    const OrtValue *const pre_values[] = {wave_value->get(), lens_value->get()};
    auto features = preprocessor_.run(pre_names, pre_values);
    if (!features) return std::unexpected(inference(features.error()));
    // Points into the list of outputs, so features has to stay alive until the encoder has run.
    session::Value *feature_value = session::find_output(*features, "features");
    if (!feature_value) return std::unexpected(missing_output("features"));
    session::Value *feature_lens = session::find_output(*features, "features_lens");
    if (!feature_lens) return std::unexpected(missing_output("features_lens"));

    const char *const encoder_names[] = {"audio_signal", "length"};
    const OrtValue *const encoder_values[] = {feature_value->get(), feature_lens->get()};
    auto encoded = encoder_.run(encoder_names, encoder_values);
    if (!encoded) return std::unexpected(inference(encoded.error()));
    session::Value *outputs = session::find_output(*encoded, "outputs");
    if (!outputs) return std::unexpected(missing_output("outputs"));
    session::Value *encoded_lengths = session::find_output(*encoded, "encoded_lengths");
    if (!encoded_lengths) return std::unexpected(missing_output("encoded_lengths"));

    auto frames = view<float>(*outputs, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!frames) return std::unexpected(frames.error());
    // The layout is batch, values per frame, frames, and the offsets below depend on it.
    if (frames->dims.size() != 3) return std::unexpected(ShapeError{ShapeError::Kind::IncompatibleShape}.to_error());
    auto frame_lengths = read_lengths(*encoded_lengths);
    if (!frame_lengths) return std::unexpected(frame_lengths.error());
    const std::int64_t batch = frames->dims[0], dimension = frames->dims[1], count = frames->dims[2];

    std::vector<TimestampedResult> results;
    for (std::int64_t b = 0; b < batch; ++b) {
        // Each item needs its own length, so a list shorter than the batch is refused before it is
        // indexed.
        if (static_cast<std::size_t>(b) >= frame_lengths->size())
            return std::unexpected(ShapeError{ShapeError::Kind::OutOfBounds}.to_error());
        // Items lie one after another: with 1024 values and 100 frames, item 1 begins 102400
        // floats in.
        const float *item = frames->data + b * dimension * count;
        std::vector<std::int64_t> frame_of_token;
        auto ids = decode_greedy(item, dimension, count, (*frame_lengths)[static_cast<std::size_t>(b)], frame_of_token);
        if (!ids) return std::unexpected(ids.error());
        TimestampedResult result;
        result.tokens = token_texts(*ids, vocab_);
        result.text = join_token_texts(result.tokens);
        // These times still include the leading silence; transcribe_with corrects the segments
        // made from them.
        for (std::int64_t frame : frame_of_token) result.timestamps.push_back(static_cast<float>(frame) * FRAME_SECONDS);
        results.push_back(std::move(result));
    }
    return results;
}

// Greedy search: each step shows the decoder one frame, the last token and the state, and takes
// the best score. A token is recorded with its frame and changes target and state, then the same
// frame is tried again. A blank moves to the next frame and leaves target and state alone.
std::expected<std::vector<std::int32_t>, TranscribeError> ParakeetModel::decode_greedy(
    const float *encoded, std::int64_t dimension, std::int64_t frames, std::int64_t length,
    std::vector<std::int64_t> &frame_of_token) const {
    // A longer length would read past the encoded frames. Zero or less skips the loop and gives no
    // tokens.
    if (length > frames) return std::unexpected(ShapeError{ShapeError::Kind::OutOfBounds}.to_error());
    auto zeros_1 = initial_state(decoder_joint_, "input_states_1");
    if (!zeros_1) return std::unexpected(zeros_1.error());
    auto zeros_2 = initial_state(decoder_joint_, "input_states_2");
    if (!zeros_2) return std::unexpected(zeros_2.error());
    // The values borrow the memory of the zero arrays, so those must live as long as the first
    // state is in use.
    auto state_1 = session::Value::borrow(zeros_1->data(), zeros_1->shape());
    if (!state_1) return std::unexpected(inference(state_1.error()));
    auto state_2 = session::Value::borrow(zeros_2->data(), zeros_2->shape());
    if (!state_2) return std::unexpected(inference(state_2.error()));

    std::vector<float> frame(static_cast<std::size_t>(dimension));
    const std::int64_t frame_shape[] = {1, dimension, 1};
    // Before any token is found, the blank stands for the previous one.
    std::int32_t target = blank_id_;
    const std::int64_t target_shape[] = {1, 1};
    std::int32_t target_length = 1;
    const std::int64_t length_shape[] = {1};
    auto frame_value = session::Value::borrow(std::span(frame), frame_shape);
    if (!frame_value) return std::unexpected(inference(frame_value.error()));
    auto target_value = session::Value::borrow(std::span(&target, 1), target_shape);
    if (!target_value) return std::unexpected(inference(target_value.error()));
    auto length_value = session::Value::borrow(std::span(&target_length, 1), length_shape);
    if (!length_value) return std::unexpected(inference(length_value.error()));

    const char *const names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
    std::vector<std::int32_t> ids;
    int emitted = 0;
    // The time axis comes last, so the values of a frame lie `frames` apart: with 100 frames,
    // value 2 of frame 5 is at index 205. The stride is the full frame count, not length.
    for (std::int64_t t = 0; t < length;) {
        // The borrowed tensors read `frame` and `target` as they are now.
        for (std::int64_t d = 0; d < dimension; ++d) frame[static_cast<std::size_t>(d)] = encoded[d * frames + t];
        // Rebuilt on each pass because the states are replaced after every token and their handles
        // change with them.
        const OrtValue *const values[] = {frame_value->get(), target_value->get(), length_value->get(),
                                          state_1->get(), state_2->get()};
        auto outputs = decoder_joint_.run(names, values);
        if (!outputs) return std::unexpected(inference(outputs.error()));
        session::Value *scores_value = session::find_output(*outputs, "outputs");
        if (!scores_value) return std::unexpected(missing_output("outputs"));
        session::Value *next_1 = session::find_output(*outputs, "output_states_1");
        if (!next_1) return std::unexpected(missing_output("output_states_1"));
        session::Value *next_2 = session::find_output(*outputs, "output_states_2");
        if (!next_2) return std::unexpected(missing_output("output_states_2"));
        // A runtime tensor is always one contiguous block, so the scores
        // never need the "Logits not contiguous" refusal.
        auto scores = view<float>(*scores_value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        if (!scores) return std::unexpected(scores.error());
        // Values past the vocabulary (the durations of TDT models) do not count.
        const std::optional<std::int32_t> token = best_token(scores->data, std::min<std::size_t>(scores->count, vocab_size_));

        // No usable score counts as a blank, so the frame is left rather than tried again.
        if (token && *token != blank_id_) {
            ids.push_back(*token);
            frame_of_token.push_back(t);
            // Written in place, so the borrowed target tensor shows it on the next run. The new
            // states are moved out at once, since the list they belong to ends with this pass.
            target = *token;
            *state_1 = std::move(*next_1);
            *state_2 = std::move(*next_2);
            // The tenth token ends the frame without a blank; target and state carry over to the
            // next one.
            if (++emitted == MAX_TOKENS_PER_FRAME) {
                emitted = 0;
                ++t;
            }
        } else {
            // The count belongs to one frame, so it starts again whenever t advances.
            emitted = 0;
            ++t;
        }
    }
    return ids;
}

}  // namespace voxtrel::onnx::parakeet
