// The audio checks of a stopped take and the handling of empty
// transcripts, as tables on the functions: gains, the minimum length, the
// audible range, the kinds of an empty transcript with their notices and
// reports, and the empty-transcript streak with the events it sends.
#include "audio/fake_host.h"
#include "commands/transcription.h"
#include "commands/transcription_internal.h"
#include "storage/config.h"
#include "storage/config_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace dictation = commands::transcription;
using audio::testing::RecordingApp;
using nlohmann::ordered_json;

// A take of `count` samples: `speech` seconds of a 440 Hz tone of amplitude
// `level` in the middle, silence around it.
std::vector<float> take(std::size_t count, float level = 0.2f, std::size_t speech_from = 0,
                        std::size_t speech_to = std::numeric_limits<std::size_t>::max()) {
    std::vector<float> samples(count, 0.0f);
    // The default `speech_to` is the largest possible value, so the minimum with `count` lets the
    // tone run to the end of the take. The phase counts from sample 0 of the take, not from
    // `speech_from`.
    for (std::size_t i = speech_from; i < std::min(count, speech_to); ++i)
        samples[i] = level * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

// Checks the cleaned-up gain on its own first, then its effect on samples, so a failure shows
// which of the two functions went wrong.
TEST(DictationGain, SanitisedAppliedAndClamped) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float gain;
        float applied;
    };
    // Gains that are not finite, zero or negative become 1, and so does 0.5: the gain never lowers
    // the input. At the other end 20 is held at 12.
    const Case cases[] = {{std::nanf(""), 1.0f}, {inf, 1.0f}, {-inf, 1.0f}, {0.0f, 1.0f}, {-2.0f, 1.0f},
                          {0.5f, 1.0f},          {1.0f, 1.0f}, {3.0f, 3.0f},  {20.0f, 12.0f}};
    // The values cover both sides of the clamp. At gain 3 the largest, 0.3, becomes about 0.9 and
    // stays in range; at gain 12 the 0.2 would reach 2.4 and is held at 1, while -0.05 becomes
    // about -0.6.
    const std::vector<float> input = {0.2f, -0.05f, 0.0f, 0.3f, -0.3f, 0.1234567f};
    for (const auto &c : cases) {
        EXPECT_EQ(dictation::sanitize_input_gain(c.gain), c.applied) << c.gain;
        auto samples = input;
        dictation::apply_input_gain(samples, c.gain);
        for (std::size_t i = 0; i < input.size(); ++i) {
            // With an applied gain of 1 the samples must come back exactly as they went in.
            const float expected = c.applied == 1.0f ? input[i] : std::clamp(input[i] * c.applied, -1.0f, 1.0f);
            EXPECT_EQ(samples[i], expected) << "gain " << c.gain << " at " << i;
        }
    }
    // A 0.2 sample boosted 6 times is held at 1 and counts as clipped.
    std::vector<float> loud = {0.2f, 0.0f, 0.0f, 0.0f};
    dictation::apply_input_gain(loud, 6.0f);
    EXPECT_EQ(loud[0], 1.0f);
    const auto levels = dictation::measure_levels(loud);
    // One sample of four sits at full scale, so the ratio is 1/4. The rms is the square root of (1
    // + 0 + 0 + 0) / 4, which is 0.5.
    EXPECT_FLOAT_EQ(levels.clipped_ratio, 0.25f);
    EXPECT_FLOAT_EQ(levels.rms, 0.5f);
}

TEST(DictationAudioChecks, LengthAndAudibleSignalDecide) {
    struct Case {
        const char *name;
        std::vector<float> samples;
        // Empty for a take that was not streamed. When set, it replaces the configured gain, and
        // the take is neither trimmed nor padded.
        std::optional<float> stream_gain;
        float configured_gain;
        std::optional<ordered_json> skipped;  // the event, when skipped
        // Both counts stay 0 in the skipped rows, where they are not compared.
        std::size_t trimmed = 0;
        std::size_t prepared = 0;
    };
    const auto quiet = take(32'000, 0.0005f);
    // Measured with the program's own function because the event must carry this very number, and
    // the events are compared as printed text.
    const float quiet_rms = dictation::measure_levels(quiet).rms;
    // Speech from 0.5 s to 1.5 s of a 3 s take: kept with 150 ms before and
    // 300 ms after, then 300 ms of silence.
    const auto middle = take(48'000, 0.2f, 8'000, 24'000);
    // At 16 kHz 4,800 samples are 0.3 s, the shortest take accepted. The first row is tone from
    // end to end, so trimming removes nothing and 4,800 samples of silence bring it to 9,600. The
    // silent row of 4,799 samples reports its length and not its quietness, so the length is
    // checked first. For the middle speech, 16,000 + 2,400 + 4,800 = 23,200 samples are kept, and
    // the padding makes 28,000.
    const std::vector<Case> cases = {
        {"4,800 samples pass", take(4'800), std::nullopt, 1.0f, std::nullopt, 4'800, 4'800 + 4'800},
        {"4,799 samples are too short (before any gain)", take(4'799, 0.0f), std::nullopt, 20.0f,
         ordered_json{{"reason", "too_short"},
                      {"duration_secs", 4'799 / 16000.0f},
                      {"message", "Recording was too short to transcribe."}}},
        {"no audible range is too quiet", quiet, std::nullopt, 1.0f,
         ordered_json{{"reason", "too_quiet"},
                      {"duration_secs", 2.0f},
                      {"rms", quiet_rms},
                      {"message",
                       "Recording was too quiet to transcribe \u2014 try speaking louder or check your mic level."}}},
        {"trimmed around the speech and padded", middle, std::nullopt, 1.0f, std::nullopt, 16'000 + 2'400 + 4'800,
         16'000 + 2'400 + 4'800 + 4'800},
        {"a streamed take keeps every sample", middle, 1.0f, 1.0f, std::nullopt, 48'000, 48'000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each row, so the events counted below belong to this take alone.
        auto app = std::make_shared<RecordingApp>();
        const float seconds = static_cast<float>(c.samples.size()) / 16000.0f;
        auto prepared = dictation::detail::prepare_take_audio(c.samples, seconds, c.stream_gain, c.configured_gain, app);
        const auto events = app->payloads("transcription-skipped");
        if (c.skipped) {
            EXPECT_FALSE(prepared);
            ASSERT_EQ(events.size(), 1u);
            // Comparing the printed form also checks the order of the keys, which `ordered_json`
            // preserves.
            EXPECT_EQ(events[0].dump(), c.skipped->dump());
            continue;
        }
        ASSERT_TRUE(prepared);
        // An accepted take must not send a skip event.
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(prepared->trimmed_samples, c.trimmed);
        EXPECT_EQ(prepared->samples.size(), c.prepared);
    }
}

TEST(DictationAudioChecks, TheStreamsGainWinsOverTheSetting) {
    auto app = std::make_shared<RecordingApp>();
    const auto samples = take(16'000, 0.1f);
    // The stream's gain is 2 and the setting 8. The result must report 2, and the samples must be
    // doubled.
    auto streamed = dictation::detail::prepare_take_audio(samples, 1.0f, 2.0f, 8.0f, app);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->input_gain, 2.0f);
    // Index 100 can be compared directly because a streamed take is not trimmed, so its samples
    // keep their positions.
    EXPECT_EQ(streamed->samples[100], samples[100] * 2.0f);
    // The same samples without a stream gain fall back to the setting; 0.1 * 8 = 0.8 stays below
    // full scale.
    auto plain = dictation::detail::prepare_take_audio(samples, 1.0f, std::nullopt, 8.0f, app);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->input_gain, 8.0f);
}

TEST(EmptyTranscripts, KindsNoticesAndReports) {
    const float nan = std::nanf("");
    struct Case {
        const char *name;
        std::size_t trimmed;
        const char *mode;
        float seconds, rms, clipped;
        const char *kind;
    };
    // Sound that is too loud is recognised by either its rms or its share of clipped samples. The
    // row with 15,999 samples is one short of a second after trimming and counts as short,
    // although the take lasted 2 s. When no audio cause fits, the mode picks the cloud or the
    // local kind. NaN levels fit neither the loud nor the quiet kind and end there too.
    const Case cases[] = {
        {"loud long take", 80'000, "cloud", 5.0f, 0.6f, 0.0f, "clipped_audio"},
        {"clipped samples", 80'000, "local", 5.0f, 0.1f, 0.05f, "clipped_audio"},
        {"0.9 s", 14'400, "cloud", 0.9f, 0.1f, 0.0f, "short_or_no_speech"},
        {"2 s trimmed to 15,999", 15'999, "cloud", 2.0f, 0.1f, 0.0f, "short_or_no_speech"},
        {"quiet", 40'000, "cloud", 3.0f, 0.01f, 0.0f, "quiet_audio"},
        {"cloud heard nothing", 40'000, "cloud", 3.0f, 0.1f, 0.0f, "cloud_backend_empty"},
        {"local heard nothing", 40'000, "local", 3.0f, 0.1f, 0.0f, "local_backend_empty"},
        {"unmeasurable levels", 40'000, "cloud", 3.0f, nan, nan, "cloud_backend_empty"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dictation::classify_empty_transcription(c.trimmed, c.mode, c.seconds, c.rms, c.clipped), c.kind)
            << c.name;

    // An empty optional means that no report is expected at that streak length.
    struct Text {
        const char *kind;
        bool boosted;
        const char *notice;
        std::optional<const char *> report_at_1, report_at_10;
    };
    const char *const no_speech = "transcribe_and_inject.empty_transcription.no_speech_streak";
    // The boost changes the advice for distorted input: with it the notice points to Mic boost,
    // without it to the system's sound settings. Short and quiet takes stay unreported at first
    // and share one report name at a streak of 10; the other kinds report at both lengths. An
    // unknown kind gets the general notice and the local engine's report.
    const Text texts[] = {
        {"clipped_audio", true, "Your microphone input is distorted \u2014 lower Mic boost in Settings.",
         "transcribe_and_inject.empty_transcription.clipped_audio",
         "transcribe_and_inject.empty_transcription.clipped_audio"},
        {"clipped_audio", false,
         "Your microphone input is distorted \u2014 lower the input level in your system sound settings.",
         "transcribe_and_inject.empty_transcription.clipped_audio",
         "transcribe_and_inject.empty_transcription.clipped_audio"},
        {"short_or_no_speech", false, "No speech detected \u2014 hold the shortcut until you finish speaking.",
         std::nullopt, no_speech},
        {"quiet_audio", true,
         "No speech detected \u2014 your microphone sounds very quiet. Check the input device or Mic boost in Settings.",
         std::nullopt, no_speech},
        {"cloud_backend_empty", false, "No speech recognized \u2014 nothing was typed.",
         "transcribe_and_inject.empty_transcription.cloud_engine",
         "transcribe_and_inject.empty_transcription.cloud_engine"},
        {"local_backend_empty", false, "No speech recognized \u2014 nothing was typed.",
         "transcribe_and_inject.empty_transcription.local_engine",
         "transcribe_and_inject.empty_transcription.local_engine"},
        {"something else", true, "No speech recognized \u2014 nothing was typed.",
         "transcribe_and_inject.empty_transcription.local_engine",
         "transcribe_and_inject.empty_transcription.local_engine"},
    };
    for (const auto &t : texts) {
        EXPECT_EQ(dictation::empty_transcription_notice(t.kind, t.boosted), t.notice) << t.kind;
        // Turns the report into an optional string, so that the comparison is by text and not by
        // pointer.
        const auto at = [&](std::uint32_t streak) {
            auto report = dictation::empty_transcription_report(t.kind, streak);
            return report ? std::optional<std::string>(*report) : std::nullopt;
        };
        EXPECT_EQ(at(1), t.report_at_1 ? std::optional<std::string>(*t.report_at_1) : std::nullopt) << t.kind;
        EXPECT_EQ(at(10), t.report_at_10 ? std::optional<std::string>(*t.report_at_10) : std::nullopt) << t.kind;
        // The eleventh empty take behaves like the first, so for short and quiet takes the report
        // at 10 does not repeat on the next one.
        EXPECT_EQ(at(11), at(1)) << t.kind;
    }
}

TEST(EmptyTranscripts, TheThirdInARowNudgesInsteadOfSkipping) {
    // The handler needs a real configuration state, so a load that fails ends the test here with
    // its error.
    auto loaded = storage::config::Config::load();
    ASSERT_TRUE(loaded) << loaded.error();
    storage::ConfigState config(std::move(*loaded));
    application::models::EngineSlot slot;
    auto app = std::make_shared<RecordingApp>();
    const transcription::TranscriptionOutput output{"", std::string("en"), 120, "cloud"};
    // These numbers match the "cloud heard nothing" row above: 3 s, rms 0.1 and 40,000 trimmed
    // samples in cloud mode give the kind `cloud_backend_empty`. The gain of 2 is what makes the
    // nudge say `boosted`.
    dictation::detail::EmptyTake empty;
    empty.duration_secs = 3.0f;
    empty.rms = 0.1f;
    empty.input_gain = 2.0f;
    empty.trimmed_samples = 40'000;
    // `empty` keeps only a pointer, so `output` has to outlive the calls below.
    empty.output = &output;

    // The streak counter is shared by the whole process; it is zeroed here and again at the end so
    // that neither this test nor a later one inherits a count.
    dictation::CONSECUTIVE_EMPTY_TRANSCRIPTIONS.store(0);
    // Takes 1, 2 and 4 send a skip event and take 3 the nudge, which gives three equal skip events
    // out of four.
    for (int i = 0; i < 4; ++i) dictation::detail::handle_empty_transcript(empty, app, slot, config);
    const ordered_json skipped{{"reason", "no_speech"},
                               {"kind", "cloud_backend_empty"},
                               {"duration_secs", 3.0f},
                               {"message", "No speech recognized \u2014 nothing was typed."}};
    EXPECT_EQ(app->payloads("transcription-skipped"), (std::vector<ordered_json>(3, skipped)));
    // No engine loaded: the nudge cannot say which one heard nothing.
    const ordered_json nudge{{"streak", 3}, {"mode", "unknown"}, {"model", nullptr}, {"kind", "cloud_backend_empty"},
                             {"boosted", true}};
    EXPECT_EQ(app->payloads("transcription-empty-streak"), std::vector<ordered_json>{nudge});
    // Four takes and four events in all: none of them sent a second event of another name.
    ASSERT_EQ(app->events.size(), 4u);
    EXPECT_EQ(app->events[2].first, "transcription-empty-streak") << "the third take sends only the nudge";
    // The nudge does not reset the streak; the fourth take goes on counting from 3.
    EXPECT_EQ(dictation::CONSECUTIVE_EMPTY_TRANSCRIPTIONS.load(), 4u);
    dictation::CONSECUTIVE_EMPTY_TRANSCRIPTIONS.store(0);
}

}  // namespace
