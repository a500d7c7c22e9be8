// The runners that drive a speech model for one recognition, on tiny
// generated models and espeak-ng speech: chunk and window geometry, results
// that do not depend on how the audio is cut into pieces or on other streams
// sharing the model, endpointing, offline segmentation and bounded buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "asr/recognizer/buffered_stream_runner.h"
#include "asr/recognizer/cache_stream_runner.h"
#include "recognizer_test_support.h"

namespace {

using namespace tessaro::asr;
using namespace recognizer_test;

struct Utterance {
    std::vector<int32_t> tokens;
    std::string transcript;
    std::vector<WordTiming> words;
};

void expect_same(const std::vector<Utterance>& a, const std::vector<Utterance>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].tokens, b[i].tokens) << what << " utterance " << i;
        EXPECT_EQ(a[i].transcript, b[i].transcript) << what << " utterance " << i;
        ASSERT_EQ(a[i].words.size(), b[i].words.size()) << what << " utterance " << i;
        for (size_t w = 0; w < a[i].words.size(); ++w) {
            EXPECT_EQ(a[i].words[w].text, b[i].words[w].text) << what;
            EXPECT_EQ(a[i].words[w].start_frame, b[i].words[w].start_frame) << what;
            EXPECT_EQ(a[i].words[w].end_frame, b[i].words[w].end_frame) << what;
        }
    }
}

// Feeds `audio` in pieces of `piece` samples with a step after each, then
// finalizes; every utterance with the tokens of all steps that led to it.
std::vector<Utterance> drive(AsrRunner& runner, const std::vector<float>& audio, size_t piece) {
    std::vector<Utterance> out;
    std::vector<int32_t> pending;
    auto take = [&](const StreamingUpdate& u) {
        pending.insert(pending.end(), u.token_ids.begin(), u.token_ids.end());
        if (!u.is_final) return;
        out.push_back({pending, u.transcript, u.words});
        pending.clear();
    };
    for (size_t i = 0; i < audio.size(); i += piece) {
        runner.feed_audio(audio.data() + i, std::min(piece, audio.size() - i));
        take(runner.step());
    }
    take(runner.finalize());
    return out;
}

AsrRequestOptions with_words() {
    AsrRequestOptions o;
    o.enable_word_time_offsets = true;
    return o;
}

std::unique_ptr<AsrRunner> runner_for(Recognizer& r, const AsrRequestOptions& options = with_words()) {
    auto runner = r.make_runner();
    runner->set_request_options(options);
    return runner;
}

// Samples after which the centred front-end has produced `frames` mel frames.
size_t samples_for_frames(int frames) { return static_cast<size_t>(frames - 1) * 160 + 256; }

// ---- geometry ----------------------------------------------------------------------------------

TEST(CacheStreamRunner, ChunkGeometryFollowsTheRightContext) {
    struct Case {
        int right_context;
        int chunk_frames, mel_per_chunk, mel_per_call, mask;
    };
    const Case cases[] = {
        {6, 7, 56, 65, 77},    // the desktop program's geometry
        {-1, 14, 112, 121, 84},  // the model's trained right context, 13
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.right_context);
        auto config = desktop_config(cache_aware_model());
        config.streaming.right_context = c.right_context;
        Recognizer recognizer(config);
        auto runner = runner_for(recognizer);
        auto& cache = dynamic_cast<CacheStreamRunner&>(*runner);
        EXPECT_EQ(cache.chunk_encoder_frames(), c.chunk_frames);
        EXPECT_EQ(cache.mel_frames_per_chunk(), c.mel_per_chunk);
        EXPECT_EQ(cache.mel_frames_per_call(), c.mel_per_call);
        EXPECT_EQ(cache.attention_mask_length(), c.mask);

        const auto audio = two_phrases();
        size_t fed = 0;
        auto feed_to = [&](int frames) {
            const size_t n = samples_for_frames(frames);
            runner->feed_audio(audio.data() + fed, n - fed);
            fed = n;
            runner->step();
            EXPECT_EQ(cache.mel_frames_produced(), frames);
        };
        feed_to(c.mel_per_call - 1);
        EXPECT_EQ(cache.chunks_encoded(), 0);
        feed_to(c.mel_per_call);  // the first chunk waits for a whole call of real frames
        EXPECT_EQ(cache.chunks_encoded(), 1);
        EXPECT_EQ(cache.encoder_frame_clock(), c.chunk_frames);
        // Zeros stand in for the first chunk's look-back, so chunk n needs n
        // chunks of real frames from then on.
        feed_to(2 * c.mel_per_chunk - 1);
        EXPECT_EQ(cache.chunks_encoded(), 1);
        feed_to(2 * c.mel_per_chunk);
        EXPECT_EQ(cache.chunks_encoded(), 2);
        feed_to(4 * c.mel_per_chunk);
        EXPECT_EQ(cache.chunks_encoded(), 4);
        EXPECT_EQ(cache.encoder_frame_clock(), 4 * c.chunk_frames);
    }
}

TEST(BufferedStreamRunner, WindowsDecodeTheChunkAfterItsRightContext) {
    auto config = cpu_config(ctc_model());
    Recognizer recognizer(config);
    auto runner = runner_for(recognizer);
    auto& buffered = dynamic_cast<BufferedStreamRunner&>(*runner);
    EXPECT_EQ(buffered.chunk_samples(), 2560u);
    EXPECT_EQ(buffered.left_samples(), 30720u);
    EXPECT_EQ(buffered.right_samples(), 30720u);
    EXPECT_EQ(buffered.chunk_encoder_frames(), 2);

    const auto audio = join({two_phrases(), two_phrases()});
    runner->feed_audio(audio.data(), 33279);
    runner->step();
    EXPECT_EQ(buffered.window_position(), 0u);  // 2.08 s of chunk and right context not there yet
    runner->feed_audio(audio.data() + 33279, 1);
    runner->step();
    EXPECT_EQ(buffered.window_position(), 2560u);
    EXPECT_EQ(buffered.last_skip(), 0);  // no left context yet
    EXPECT_EQ(buffered.last_take(), 2);

    runner->feed_audio(audio.data() + 33280, 64000 - 33280);
    runner->step();
    EXPECT_EQ(buffered.window_position(), 64000u - 33280u + 2560u);
    EXPECT_EQ(buffered.last_skip(), 24);  // 1.92 s of left context
    EXPECT_EQ(buffered.last_take(), 2);

    // A chunk that is not a whole number of encoder frames decodes the whole ones.
    config.streaming.chunk_seconds = 0.3f;
    Recognizer odd(config);
    auto odd_runner = runner_for(odd);
    auto& odd_buffered = dynamic_cast<BufferedStreamRunner&>(*odd_runner);
    EXPECT_EQ(odd_buffered.chunk_encoder_frames(), 3);
    odd_runner->feed_audio(audio.data(), 4800 + 30720);
    odd_runner->step();
    EXPECT_EQ(odd_buffered.last_take(), 3);
}

// ---- invariance --------------------------------------------------------------------------------

TEST(StreamingRunners, ResultsDoNotDependOnHowTheAudioIsCut) {
    struct Case {
        const char* name;
        RecognizerConfig config;
    };
    auto cache_silence = desktop_config(cache_aware_model());
    cache_silence.endpointing.enabled = true;
    cache_silence.endpointing.silence_ms = 400;
    auto ctc_silence = cpu_config(ctc_model());
    ctc_silence.endpointing.enabled = true;
    ctc_silence.endpointing.silence_ms = 300;
    const Case cases[] = {
        {"cache-aware, endpointing off", desktop_config(cache_aware_model())},
        {"cache-aware, token silence", cache_silence},
        {"buffered ctc, endpointing off", cpu_config(ctc_model())},
        {"buffered ctc, token silence", ctc_silence},
    };
    const auto audio = two_phrases();
    for (const auto& c : cases) {
        Recognizer recognizer(c.config);
        const auto whole = drive(*runner_for(recognizer), audio, audio.size());
        ASSERT_FALSE(whole.empty());
        size_t tokens = 0;
        for (const auto& u : whole) tokens += u.tokens.size();
        EXPECT_GT(tokens, 0u) << c.name;
        if (c.config.endpointing.enabled) {
            EXPECT_GE(whole.size(), 2u) << c.name << ": no end of utterance found";
        }
        expect_same(whole, drive(*runner_for(recognizer), audio, 320), std::string(c.name) + ", 20 ms pieces");
        expect_same(whole, drive(*runner_for(recognizer), audio, 1), std::string(c.name) + ", sample by sample");
    }
}

TEST(CacheStreamRunner, StreamsBatchedTogetherGiveWhatEachGivesAlone) {
    constexpr int kStreams = 8;
    std::vector<std::vector<float>> audio;
    for (int i = 0; i < kStreams; ++i) audio.push_back(join({silence(0.05 * i), two_phrases()}));

    std::vector<std::vector<Utterance>> alone;
    {
        Recognizer recognizer(desktop_config(cache_aware_model()));
        for (const auto& a : audio) alone.push_back(drive(*runner_for(recognizer), a, 320));
    }

    auto config = desktop_config(cache_aware_model());
    config.batching.enabled = true;
    config.batching.max_batch = kStreams;
    config.batching.max_wait_us = 2000;
    Recognizer recognizer(config);
    std::vector<std::vector<RecognitionResult>> finals(kStreams);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreams; ++i) {
        threads.emplace_back([&, i] {
            auto stream = recognizer.streaming_recognize(with_words(), "en-US", true);
            const auto& a = audio[static_cast<size_t>(i)];
            for (size_t at = 0; at < a.size(); at += 320) {
                stream->push(a.data() + at, std::min<size_t>(320, a.size() - at));
                if (auto result = stream->next(); result && result->is_final) finals[i].push_back(*result);
            }
            finals[i].push_back(stream->finish());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(recognizer.live_ingress_streams().load(), 0);

    const double ms = recognizer.ms_per_enc_frame();
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(finals[i].size(), alone[i].size());
        for (size_t u = 0; u < alone[i].size(); ++u) {
            const auto& got = finals[i][u].alternatives.at(0);
            EXPECT_EQ(got.transcript, alone[i][u].transcript);
            ASSERT_EQ(got.words.size(), alone[i][u].words.size());
            for (size_t w = 0; w < got.words.size(); ++w) {
                EXPECT_EQ(got.words[w].start_time, static_cast<int32_t>(alone[i][u].words[w].start_frame * ms + 0.5));
                EXPECT_EQ(got.words[w].end_time, static_cast<int32_t>(alone[i][u].words[w].end_frame * ms + 0.5));
            }
        }
    }
}

// ---- endpointing -------------------------------------------------------------------------------

// Automatic ends found inside the chunk loop carry the frames not yet
// encoded over to the next utterance; a forced end flushes every pending
// frame into the closing one and the clock then counts them, and only them.
TEST(CacheStreamRunner, EndpointsCarryOrFlushPendingFramesAndTheClockFollowsTheAudio) {
    auto config = desktop_config(cache_aware_model());
    config.endpointing.enabled = true;
    config.endpointing.silence_ms = 400;
    Recognizer recognizer(config);
    auto runner = runner_for(recognizer);
    auto& cache = dynamic_cast<CacheStreamRunner&>(*runner);
    const auto audio = join({two_phrases(), two_phrases()});
    int automatic = 0, forced = 0;
    int64_t last_start = 0, closed_end = 0;
    auto check_words = [&](const StreamingUpdate& u) {
        if (!u.is_final) return;
        for (size_t i = 0; i < u.words.size(); ++i) {
            const auto& w = u.words[i];
            // Words of one utterance may share a frame; the next utterance
            // starts after the closed one's last word, carried end or not.
            if (i > 0) {
                EXPECT_GE(w.start_frame, last_start);
            } else {
                EXPECT_GE(w.start_frame, closed_end) << "an utterance starts before the previous one ended";
            }
            EXPECT_GE(w.end_frame, w.start_frame);
            EXPECT_LE(w.end_frame, cache.encoder_frame_clock()) << "a word ends after the audio encoded";
            last_start = w.start_frame;
            closed_end = std::max(closed_end, w.end_frame);
        }
    };
    const size_t first_half = audio.size() / 2;
    for (size_t at = 0, n = 0; at < audio.size(); at += 4800, ++n) {
        runner->feed_audio(audio.data() + at, std::min<size_t>(4800, audio.size() - at));
        if (at >= first_half && n % 5 == 4) {
            // Step first, so what the flush consumes is what the buffer holds.
            const StreamingUpdate before = runner->step();
            if (before.is_final) ++automatic;
            check_words(before);
            const int64_t encoded = cache.mel_frames_encoded();
            const int64_t pending = cache.pending_mel_frames();
            runner->force_eou();
            const StreamingUpdate u = runner->step();
            ASSERT_TRUE(u.is_final);
            ++forced;
            EXPECT_EQ(cache.pending_mel_frames(), 0) << "a forced end closes with every pending frame";
            EXPECT_EQ(cache.mel_frames_encoded(), encoded + pending) << "the padding is not audio";
            check_words(u);
        } else {
            const StreamingUpdate u = runner->step();
            if (u.is_final) ++automatic;
            check_words(u);
        }
        // Every mel frame is either encoded or still pending, and the clock
        // counts the whole encoder frames (eight mel frames each) encoded.
        EXPECT_EQ(cache.mel_frames_encoded() + cache.pending_mel_frames(), cache.mel_frames_produced());
        EXPECT_EQ(cache.encoder_frame_clock(), cache.mel_frames_encoded() / 8);
    }
    check_words(runner->finalize());
    EXPECT_GE(automatic, 1);
    EXPECT_GE(forced, 3);
}

// Word times stay inside the audio pushed so far and never go back across
// utterances. A forced end flushes the pending frames with zero padding the
// decoder may place words in; a voice-activity end found inside the chunk
// loop carries the frames not yet encoded over to the next utterance while
// its flush still decodes look-back and padding. Ends every 2.5 s used to add
// drift to every later word, and a carried end let the next utterance start
// before the closed one's last word.
TEST(CacheStreamRunner, WordTimesStayInsideTheAudioAcrossEndpoints) {
    const auto audio = join({two_phrases(), two_phrases()});
    struct Case {
        const char* name;
        bool vad_endpoints;
    };
    for (const Case c : {Case{"forced every 2.5 s", false}, Case{"voice-activity ends", true}}) {
        SCOPED_TRACE(c.name);
        auto config = desktop_config(cache_aware_model());
        if (c.vad_endpoints) {
            config.endpointing.enabled = true;
            config.endpointing.vad_based = true;
            config.endpointing.silence_ms = 400;
            config.vad.model_path = listening_vad_model();
            config.vad.masker.speech_threshold = kListeningSpeech;
            config.vad.masker.silence_threshold = kListeningSilence;
        }
        Recognizer recognizer(config);
        auto stream = recognizer.streaming_recognize(with_words(), "en-US", false);
        size_t pushed = 0;
        int32_t closed_end = 0;  // the last word end of the utterances closed so far
        int finals = 0, words = 0;
        auto check = [&](const RecognitionResult& r) {
            if (!r.is_final) return;
            ++finals;
            const auto pushed_ms = static_cast<int32_t>(pushed * 1000 / 16000);
            int32_t previous_start = closed_end;
            for (const Word& w : r.alternatives.at(0).words) {
                ++words;
                EXPECT_LE(w.start_time, w.end_time);
                EXPECT_LE(w.end_time, pushed_ms) << "a word ends after the " << pushed_ms << " ms of audio";
                EXPECT_GE(w.start_time, previous_start) << "a word starts before what came before it";
                previous_start = w.start_time;
                closed_end = std::max(closed_end, w.end_time);
            }
        };
        const size_t piece = 1600, force_every = 40000;
        for (; pushed < audio.size();) {
            const size_t n = std::min(piece, audio.size() - pushed);
            stream->push(audio.data() + pushed, n);
            pushed += n;
            if (!c.vad_endpoints && pushed % force_every == 0) stream->force_endpoint();
            if (auto r = stream->next()) check(*r);
        }
        check(stream->finish());
        EXPECT_GE(finals, c.vad_endpoints ? 3 : 6);
        EXPECT_GE(words, 10) << "the random model must say something for the times to mean anything";
    }
}

TEST(StreamingRunners, EndpointingTable) {
    const auto audio = two_phrases();
    // The first phrase ends here; the second starts 1.5 s later.
    const double first_phrase_end = 0.5 + speech("hold a key and speak into the microphone").size() / 16000.0;
    // Audio seconds of every final update, stepping every 0.1 s.
    auto finals_of = [&](Recognizer& r, bool force_midway) {
        auto runner = runner_for(r);
        std::vector<float> ends;
        for (size_t at = 0; at < audio.size(); at += 1600) {
            runner->feed_audio(audio.data() + at, std::min<size_t>(1600, audio.size() - at));
            if (force_midway && at == 1600 * 20) runner->force_eou();
            const StreamingUpdate u = runner->step();
            if (u.is_final) ends.push_back(u.audio_seconds);
        }
        return ends;
    };
    enum class Vad { none, listening, deaf };
    struct Case {
        const char* name;
        std::string model;
        bool enabled;
        bool vad_based;
        Vad vad;
        bool force;
        bool expect_automatic;
    };
    const Case cases[] = {
        {"cache-aware, off", cache_aware_model(), false, false, Vad::none, false, false},
        {"cache-aware, off, forced", cache_aware_model(), false, false, Vad::none, true, false},
        {"cache-aware, token silence", cache_aware_model(), true, false, Vad::none, false, true},
        {"cache-aware, vad-based", cache_aware_model(), true, true, Vad::listening, false, true},
        // A VAD that never hears speech never arms the endpointer.
        {"cache-aware, vad-based, no speech heard", cache_aware_model(), true, true, Vad::deaf, false, false},
        {"ctc, off", ctc_model(), false, false, Vad::none, false, false},
        {"ctc, off, forced", ctc_model(), false, false, Vad::none, true, false},
        {"ctc, token silence", ctc_model(), true, false, Vad::none, false, true},
        {"ctc, vad-based", ctc_model(), true, true, Vad::listening, false, true},
        // Without a VAD model the decoder's silence decides.
        {"ctc, vad-based without a model", ctc_model(), true, true, Vad::none, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = c.model == ctc_model() ? cpu_config(c.model) : desktop_config(c.model);
        config.endpointing.enabled = c.enabled;
        config.endpointing.vad_based = c.vad_based;
        config.endpointing.silence_ms = c.model == ctc_model() ? 300 : 400;
        if (c.vad != Vad::none) {
            config.vad.model_path = listening_vad_model();
            config.vad.masker.speech_threshold = c.vad == Vad::listening ? kListeningSpeech : 0.99f;
            config.vad.masker.silence_threshold = kListeningSilence;
        }
        Recognizer recognizer(config);
        const auto ends = finals_of(recognizer, c.force);
        if (!c.expect_automatic) {
            EXPECT_EQ(ends.size(), c.force ? 1u : 0u);
            continue;
        }
        ASSERT_GE(ends.size(), 1u);
        if (c.vad == Vad::listening) {
            // The first end comes in the pause after the first phrase, once
            // its silence has lasted the threshold (audio_seconds is the
            // runner's position: fed audio, or the CTC window's start).
            EXPECT_GE(ends.front(), first_phrase_end + config.endpointing.silence_ms / 1000.0 - 0.2);
            EXPECT_LT(ends.front(), first_phrase_end + 1.5 + 0.6);
        }
    }
}

TEST(BufferedStreamRunner, AnEndKeepsTheWindowAndRestartsTheText) {
    Recognizer recognizer(cpu_config(ctc_model()));
    auto runner = runner_for(recognizer);
    auto& buffered = dynamic_cast<BufferedStreamRunner&>(*runner);
    const auto audio = join({two_phrases(), two_phrases()});
    runner->feed_audio(audio.data(), 80000);
    const StreamingUpdate first = runner->step();
    ASSERT_FALSE(first.transcript.empty());
    const uint64_t position = buffered.window_position();
    runner->force_eou();
    const StreamingUpdate closed = runner->step();
    ASSERT_TRUE(closed.is_final);
    EXPECT_EQ(closed.transcript, first.transcript);
    EXPECT_EQ(buffered.window_position(), position);
    runner->feed_audio(audio.data() + 80000, 2560);
    const StreamingUpdate next = runner->step();
    EXPECT_FALSE(next.is_final);
    EXPECT_EQ(buffered.window_position(), position + 2560);
    EXPECT_EQ(buffered.last_skip(), 24) << "the next utterance's first window still has its left context";
    EXPECT_EQ(next.transcript, detokenize_sentencepiece(next.token_ids, recognizer.model().vocab()));
}

// ---- offline -----------------------------------------------------------------------------------

// The centre of the quietest 100 ms window (50 ms steps) in [end - search, end).
size_t quietest(const std::vector<float>& x, size_t end, size_t search) {
    size_t best = 0;
    double best_energy = -1;
    for (size_t s = end - search; s + 1600 <= end; s += 800) {
        double e = 0;
        for (size_t i = s; i < s + 1600; ++i) e += static_cast<double>(x[i]) * x[i];
        if (best_energy < 0 || e < best_energy) best = s, best_energy = e;
    }
    return best + 800;
}

TEST(OfflineRunner, CutsLongAudioAtQuietPointsAndWordTimesRunOn) {
    const auto audio = join({two_phrases(), two_phrases(), speech("and a last short one")});
    for (const std::string &path : {short_table_ctc_model(), short_table_rnnt_model()}) {
        SCOPED_TRACE(path);
        Recognizer recognizer(cpu_config(path));
        const AsrModel& model = recognizer.model();
        EXPECT_FALSE(exceeds_offline_position_limit(model, 0, 0));
        OfflineRunner runner(&recognizer.model(), recognizer.config());
        runner.set_request_options(with_words());
        runner.feed_audio(audio.data(), audio.size());
        const size_t max = runner.max_offline_samples();
        EXPECT_FALSE(exceeds_offline_position_limit(model, max, 16000));
        EXPECT_TRUE(exceeds_offline_position_limit(model, max + 160, 16000));

        const auto segments = runner.offline_segments();
        ASSERT_GE(segments.size(), 3u);
        size_t pos = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].first, pos);
            EXPECT_LE(segments[i].second, max);
            if (i + 1 < segments.size()) {
                EXPECT_EQ(pos + segments[i].second, std::max(pos + max / 2, quietest(audio, pos + max, max / 10)));
                EXPECT_GE(segments[i].second, max / 2) << "never cut before half the span";
            }
            pos += segments[i].second;
        }
        EXPECT_EQ(pos, audio.size());

        const StreamingUpdate update = runner.finalize();
        EXPECT_TRUE(update.is_final);
        EXPECT_FLOAT_EQ(update.audio_seconds, static_cast<float>(audio.size()) / 16000.0f);
        ASSERT_FALSE(update.words.empty());
        for (size_t w = 1; w < update.words.size(); ++w)
            EXPECT_GE(update.words[w].start_frame, update.words[w - 1].start_frame);
        EXPECT_GT(update.words.back().end_frame, static_cast<int64_t>(segments[1].first / 1280))
            << "later segments continue the frame count";
    }
}

// Audio longer than the position table is encoded in segments; each
// segment's words keep the times its audio has in the recording. The
// encoder rounds every segment's frame count up, and a clock that added the
// counts ran ahead by up to a frame at each cut (half a second after ten
// cuts), past the end of the audio. Here the recording is silence with a
// phrase at its end, cut off mid-word: the last segment's words are those it
// gives alone, from its first sample's frame on, and none ends after the
// audio.
TEST(OfflineRunner, WordTimesOfLongAudioStayWithTheAudioAcrossCuts) {
    const auto phrase = speech("hold a key and speak into the microphone");
    const std::vector<float> cut_off(phrase.begin(), phrase.begin() + static_cast<long>(phrase.size() * 7 / 10));
    const auto audio = join({silence(26.0), cut_off});
    const auto audio_frames = static_cast<int64_t>(audio.size() / 1280);
    for (const std::string& path : {short_table_rnnt_model(), short_table_tdt_model()}) {
        SCOPED_TRACE(path);
        Recognizer recognizer(cpu_config(path));
        auto decode = [&](const float* samples, size_t count) {
            OfflineRunner runner(&recognizer.model(), recognizer.config());
            runner.set_request_options(with_words());
            runner.feed_audio(samples, count);
            return std::pair{runner.finalize().words, runner.offline_segments()};
        };
        const auto [words, segments] = decode(audio.data(), audio.size());
        ASSERT_GE(segments.size(), 6u);
        const size_t last_start = segments.back().first;
        const auto [alone, one] = decode(audio.data() + last_start, audio.size() - last_start);
        ASSERT_EQ(one.size(), 1u);
        // The first words of the segment alone start from a fresh decoder;
        // after a second of it both decodes say the same.
        const auto settled =
            std::find_if(alone.begin(), alone.end(), [](const WordTiming& w) { return w.start_frame >= 13; });
        const auto count = static_cast<size_t>(alone.end() - settled);
        ASSERT_GE(count, 3u) << "the model must say something for the times to mean anything";
        ASSERT_GE(words.size(), count);
        const int64_t first_frame = (static_cast<int64_t>(last_start) + 640) / 1280;
        for (size_t i = 0; i < count; ++i) {
            const WordTiming& got = words[words.size() - count + i];
            const WordTiming& want = *(settled + static_cast<long>(i));
            SCOPED_TRACE("word " + want.text + " at " + std::to_string(want.start_frame));
            EXPECT_EQ(got.text, want.text);
            EXPECT_EQ(got.start_frame, std::min(first_frame + want.start_frame, audio_frames));
            EXPECT_EQ(got.end_frame, std::min(first_frame + want.end_frame, audio_frames));
        }
        for (const WordTiming& w : words) EXPECT_LE(w.start_frame, w.end_frame);
        EXPECT_LE(words.back().end_frame, audio_frames) << "no word ends after the audio";
    }
}

TEST(OfflineRunner, BucketPaddingStaysWithinTheLimitAndMisuseIsRefused) {
    auto config = cpu_config(short_table_ctc_model());
    config.batching.offline_bucket_ms = 1000;
    Recognizer recognizer(config);
    const auto audio = join({two_phrases(), two_phrases()});

    OfflineRunner padded(&recognizer.model(), recognizer.config());
    padded.feed_audio(audio.data(), 20800);  // 1.3 buckets
    padded.pad_audio_to_bucket();
    EXPECT_EQ(padded.samples().size(), 32000u);

    OfflineRunner probe(&recognizer.model(), recognizer.config());
    probe.feed_audio(audio.data(), audio.size());
    const size_t longest = probe.max_offline_samples();
    ASSERT_NE(longest % 16000, 0u);
    OfflineRunner near_limit(&recognizer.model(), recognizer.config());
    near_limit.feed_audio(audio.data(), longest);
    near_limit.pad_audio_to_bucket();
    EXPECT_EQ(near_limit.samples().size(), longest) << "the next bucket would exceed the position table";

    OfflineRunner runner(&recognizer.model(), recognizer.config());
    const StreamingUpdate empty = runner.finalize();
    EXPECT_TRUE(empty.is_final);
    EXPECT_TRUE(empty.transcript.empty());
    EXPECT_FLOAT_EQ(empty.confidence, 1.0f);
    EXPECT_FLOAT_EQ(empty.audio_seconds, 0.0f);
    EXPECT_THROW(runner.feed_audio(audio.data(), 10), std::runtime_error);
    EXPECT_THROW(runner.finalize(), std::runtime_error);
    runner.reset();
    runner.feed_audio(audio.data(), 20800);
    EXPECT_FLOAT_EQ(runner.finalize().audio_seconds, 1.3f) << "the unpadded length";
    EXPECT_THROW(OfflineRunner(nullptr, recognizer.config()), std::invalid_argument);
}

// ---- long streams ------------------------------------------------------------------------------

TEST(StreamingRunners, TenMinuteStreamsKeepTheirBuffersBounded) {
    const auto phrase = two_phrases();
    auto cache = desktop_config(cache_aware_model());
    cache.vad.model_path = vad_model();
    cache.vad.masker.enabled = true;
    auto ctc = cpu_config(ctc_model());
    ctc.vad.model_path = vad_model();
    ctc.vad.masker.enabled = true;
    // Ten minutes of the desktop program's runner; the CTC runner re-encodes
    // a 4 s window every 0.16 s, so two minutes show it within test time.
    struct Long {
        const char* name;
        RecognizerConfig config;
        size_t seconds;
    };
    const Long cases[] = {{"cache-aware with VAD masking", cache, 600}, {"buffered ctc with VAD masking", ctc, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recognizer recognizer(c.config);
        auto runner = runner_for(recognizer);
        size_t max_samples = 0, max_rows = 0;
        int64_t max_timeline = 0;
        const size_t total = c.seconds * 16000;
        for (size_t fed = 0; fed < total;) {
            for (size_t at = 0; at < phrase.size() && fed < total; at += 8000) {
                const size_t n = std::min<size_t>({8000, phrase.size() - at, total - fed});
                runner->feed_audio(phrase.data() + at, n);
                fed += n;
                runner->step();
                size_t samples = 0, rows = 0;
                const SileroVad* vad = nullptr;
                if (auto* r = dynamic_cast<CacheStreamRunner*>(runner.get())) {
                    samples = r->buffered_samples(), rows = r->buffered_mel_rows(), vad = r->vad();
                } else {
                    auto& b = dynamic_cast<BufferedStreamRunner&>(*runner);
                    samples = b.buffered_samples(), rows = b.buffered_mel_rows(), vad = b.vad();
                }
                ASSERT_NE(vad, nullptr);
                max_samples = std::max(max_samples, samples);
                max_rows = std::max(max_rows, rows);
                max_timeline = std::max(max_timeline, vad->get_timeline_end() - vad->get_timeline_start());
            }
        }
        runner->finalize();
        // A few seconds at most, whatever the stream's length.
        EXPECT_LT(max_samples, 6u * 16000u);
        EXPECT_LT(max_rows, 600u);
        EXPECT_LT(max_timeline, 1200);
    }
}

}  // namespace
