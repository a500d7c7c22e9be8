// The dictation commands called by name through the program's shell as the
// pill's page calls them, the whole road of a take: start_recording and
// stop_recording over a private PulseAudio (speech from espeak-ng played into
// its null sink, captured from the monitor), the cloud engine against a fake
// cloud over HTTPS on 127.0.0.1 that scripts the transcripts, delivery into a
// text client on a real X server (Xvfb with the test window manager, the
// shell's own), history and dictionary in real files. The streamed
// take runs over the fake of the streaming engine's C library, the local take
// on the random-weight tiny Whisper. Usage events are read where a fake
// capture endpoint on 127.0.0.1 receives them, latency records from the log
// their writer feeds.
#include "analytics/analytics.h"
#include "analytics_support.h"
#include "application/models.h"
#include "audio/capture.h"
#include "audio/fake_host.h"
#include "audio/pulse_fixture.h"
#include "auth/service.h"
#include "auth/testing.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "commands/transcription.h"
#include "main/managed_state.h"
#include "platform/http/client.h"
#include "platform/log/log.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "storage/history.h"
#include "support/claim.h"
#include "support/command_shell.h"
#include "support/env_guard.h"
#include "support/fake_server.h"
#include "support/fake_tessaro/fixture.h"
#include "support/shell_call.h"
#include "support/test_certificate.h"
#include "support/x11/session.h"
#include "vocabulary/mod.h"
#include "vocabulary_support.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;
using namespace audio::testing;
using commands::recording::RECORDING_SESSIONS;
using nlohmann::json;
using platform::shell::CommandResult;
using platform::shell::Json;
using test_support::Reply;
using transcription::TranscriberKind;
namespace cmd = commands::audio;
namespace dictation = commands::transcription;

constexpr const char *TOKEN = "dictation-token-31";
// A word that must never leave the take through its usage event or its
// latency record.
constexpr const char *MARKER = "zebracorn";
constexpr const char *CLOUD_LABEL = "MAI-Transcribe 2 (OpenRouter)";

std::string fresh_id(const std::string &name) {
    static std::atomic<int> counter{0};
    return name + "-" + std::to_string(++counter);
}

class DictationCommands : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = scratch_folder("dictation-commands");
        pulse = std::make_unique<PrivatePulse>(scratch);
        ASSERT_TRUE(pulse->ready()) << "private PulseAudio did not start";
        shell = &test_support::command_shell();
        // Made once the fixtures above have set the environment: its
        // analytics starts sending at once, and a transfer reads the
        // environment while it starts, which a setenv beside it can pull
        // from under it. Its sandbox then holds the settings and history.
        endpoint.emplace();
        audio::set_audio_host(nullptr);
        platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);

        auto loaded = storage::config::Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config = std::make_shared<storage::ConfigState>(std::move(*loaded));
        set_mode(storage::config::TranscriptionMode::cloud);
        auth::testing::sign_in(account->service(), "user-1");
        auth::testing::set_access_token(account->service(), TOKEN);
        select_cloud();

        auto built = audio::capture::AudioCapture::new_excluding(std::nullopt, std::nullopt);
        ASSERT_TRUE(built) << built.error().text();
        // A null sink's monitor starts delivering about a second after the
        // stream opens; the program opens its stream at start-up.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while ((*built)->tick_count() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_GE((*built)->tick_count(), 3u);
        capture->slot.lock()->capture = std::move(*built);

        auto &states = shell->states();
        states.manage(capture);
        states.manage(account);
        states.manage(engine);
        states.manage(config);
        states.manage(std::static_pointer_cast<audio::AppHandle>(app));
        states.manage(std::make_shared<app_main::ApiBaseUrl>(app_main::ApiBaseUrl{server.base_url()}));

        log_observer = platform::log::add_observer([this](const platform::log::Record &record) {
            if (record.message.find("_transcription_latency\"") == std::string::npos) return;
            std::lock_guard lock(mutex);
            latency_lines.push_back(record.message);
        });
        dictation::CONSECUTIVE_EMPTY_TRANSCRIPTIONS.store(0);
        ASSERT_TRUE(RECORDING_SESSIONS.accepts_recording());
    }

    void TearDown() override {
        platform::log::remove_observer(log_observer);
        if (auto active = RECORDING_SESSIONS.active_id()) (void)cmd::cancel_recording_session(*active, *capture);
        // A live stream's job holds the take until it has drained.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!RECORDING_SESSIONS.try_is_idle() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        capture->slot.lock()->capture.reset();
        *engine->selected.lock() = std::nullopt;
        // The analytics sender is joined before the fixtures below put the
        // environment back.
        endpoint.reset();
        server.stop();
        platform::http::testing::set_extra_ca(std::nullopt);
        pulse.reset();
    }

    void set_mode(storage::config::TranscriptionMode mode, std::string model = "parakeet-v3") {
        ASSERT_TRUE(config->update([mode, model](storage::config::Config &c) -> std::expected<void, std::string> {
            c.transcription.mode = mode;
            c.transcription.model = model;
            return {};
        }));
    }

    void select_cloud() {
        *engine->selected.lock() = TranscriberKind::cloud(
            transcription::groq::GroqTranscriber::create(server.base_url(), std::nullopt, account, config));
    }

    // Each cloud request answers the next text; the last one repeats.
    void transcripts(std::vector<std::string> texts) {
        for (auto &text : texts) server.script("POST", "/transcription/audio", Reply::json(json{{"text", text}}.dump()));
    }

    // A call as the pill's page makes it.
    CommandResult invoke(const std::string &name, Json args = Json::object()) {
        return test_support::call_through_shell(*shell, name, std::move(args), "main");
    }

    // A take with a short sentence spoken into it, stopped and waiting for
    // the dictation command.
    std::string spoken_take() {
        const auto wav = scratch / "speech.wav";
        if (!std::filesystem::exists(wav)) {
            EXPECT_EQ(run_shell("espeak-ng -s 200 -w '" + wav.string() + "' 'hello quillory'"), 0);
        }
        const std::string id = fresh_id("take");
        EXPECT_EQ(invoke("start_recording", {{"sessionId", id}}), Json(nullptr));
        EXPECT_EQ(run_shell("paplay '" + wav.string() + "'"), 0);
        EXPECT_EQ(invoke("stop_recording", {{"sessionId", id}}), Json(nullptr));
        return id;
    }

    // The events of the dictation road (a take also sends audio levels).
    std::vector<std::string> dictation_events() {
        std::lock_guard lock(app->mutex);
        std::vector<std::string> names;
        for (const auto &[name, payload] : app->events)
            if (name.starts_with("transcription-") || name == "mic-no-samples" || name == "injection-notice")
                names.push_back(name);
        return names;
    }

    CommandResult dictate(const std::string &id) { return invoke("transcribe_and_inject", {{"sessionId", id}}); }
    test_support::PendingAnswer start_dictation(const std::string &id) {
        return test_support::start_through_shell(*shell, "transcribe_and_inject", {{"sessionId", id}}, "main");
    }

    struct UsageEvent {
        std::string event;
        std::optional<std::string> screen;
        std::optional<bool> succeeded;
        std::optional<std::uint64_t> duration_ms;
    };

    // The dictation's own usage events (the recording commands send theirs),
    // once everything captured so far has reached the endpoint: the sender
    // keeps the order of its queue, so a fence event captured now arrives
    // after them.
    std::vector<UsageEvent> usage_events() {
        analytics::capture("update_installed", std::nullopt, std::nullopt, false, 0);
        ++fences;
        std::vector<UsageEvent> events;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            events.clear();
            std::size_t fences_seen = 0;
            for (const auto &body : endpoint->bodies()) {
                const std::string name = body.value("event", "");
                if (name == "update_installed") ++fences_seen;
                if (!name.starts_with("dictation_")) continue;
                const json properties = body.value("properties", json::object());
                UsageEvent event{name, std::nullopt, std::nullopt, std::nullopt};
                if (properties.contains("screen")) event.screen = properties.at("screen").get<std::string>();
                if (properties.contains("succeeded")) event.succeeded = properties.at("succeeded").get<bool>();
                if (properties.contains("duration_ms"))
                    event.duration_ms = properties.at("duration_ms").get<std::uint64_t>();
                events.push_back(std::move(event));
            }
            if (fences_seen >= fences) return events;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the analytics fence event never arrived";
        return events;
    }

    // Waits for the writer thread to log `count` records.
    std::vector<json> latency_records(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex);
                if (latency_lines.size() >= count) {
                    std::vector<json> records;
                    for (const auto &line : latency_lines) records.push_back(json::parse(line.substr(line.find('{'))));
                    return records;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "only " << latency_lines.size() << " latency records";
        return {};
    }

    std::vector<storage::history::TranscriptionRecord> history() {
        auto repository = storage::history::HistoryRepository::app();
        EXPECT_TRUE(repository) << repository.error();
        auto page = repository->page(0, 50, "");
        EXPECT_TRUE(page) << page.error();
        return page ? page->records : std::vector<storage::history::TranscriptionRecord>{};
    }

    std::filesystem::path scratch;
    std::unique_ptr<PrivatePulse> pulse;
    platform::shell::Shell *shell = nullptr;
    test_support::EnvGuard session_type{"XDG_SESSION_TYPE", "x11"};
    test_support::EnvGuard wayland{"WAYLAND_DISPLAY", std::nullopt};
    test_support::FakeServer server{true};
    std::shared_ptr<storage::ConfigState> config;
    std::shared_ptr<cmd::ManagedAudioCapture> capture = std::make_shared<cmd::ManagedAudioCapture>();
    test_support::claim::RefusingPort unreachable;
    std::shared_ptr<auth::SharedAuthService> account =
        std::make_shared<auth::SharedAuthService>(unreachable.url(), unreachable.url());
    std::shared_ptr<application::models::EngineSlot> engine = std::make_shared<application::models::EngineSlot>();
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::mutex mutex;
    std::optional<analytics_test::Endpoint> endpoint;
    std::size_t fences = 0;
    std::vector<std::string> latency_lines;
    int log_observer = 0;
};

TEST_F(DictationCommands, ASpokenCloudTakeIsCorrectedPastedAndRecordedOnce) {
    // The dictionary corrects the marker word; its switches send hints to
    // the cloud.
    {
        auto repository = vocabulary::v2_repository();
        ASSERT_TRUE(repository) << repository.error();
        auto snapshot = (*repository)->snapshot();
        ASSERT_TRUE(snapshot);
        quillory_contracts::VocabularyPreferences preferences;
        preferences.corrections_enabled = true;
        preferences.cloud_hints_enabled = true;
        preferences.recognition_hints_enabled = true;
        auto set = (*repository)->mutate(vocabulary_test::request(
            snapshot->revision, quillory_contracts::VocabularyMutation::SetPreferences{preferences}));
        ASSERT_TRUE(set);
        auto added = (*repository)->mutate(vocabulary_test::request(
            set->revision, quillory_contracts::VocabularyMutation::UpsertRule{vocabulary_test::rule(MARKER, "Zebracorn")}));
        ASSERT_TRUE(added);
        auto hinted = (*repository)->mutate(vocabulary_test::request(
            added->revision, quillory_contracts::VocabularyMutation::UpsertTerm{vocabulary_test::term("Zebracorn")}));
        ASSERT_TRUE(hinted);
    }
    test_support::x11::TextClient client(scratch / "paste");
    transcripts({std::string("hello ") + MARKER + "..."});

    const std::string id = spoken_take();
    const auto result = dictate(id);
    ASSERT_TRUE(result) << result.error().dump();
    EXPECT_EQ(result->at("rawText"), std::string("hello ") + MARKER);
    EXPECT_EQ(result->at("finalText"), "hello Zebracorn");
    EXPECT_EQ(result->at("model"), CLOUD_LABEL);
    EXPECT_TRUE(result->at("transcriptionMs").is_number_unsigned());
    EXPECT_EQ(client.next_paste(), "hello Zebracorn");

    // The take is over: a second dictation fails at the phase change and
    // sends nothing.
    EXPECT_EQ(dictate(id).error(), "Recording session is no longer active");
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + TOKEN);
    ASSERT_EQ(request.part_values("keywords").size(), 1u);
    EXPECT_NE(request.part_values("keywords")[0].find("Zebracorn"), std::string::npos);

    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "hello Zebracorn");
    EXPECT_EQ(records[0].raw_text, std::string("hello ") + MARKER);
    EXPECT_EQ(records[0].model, CLOUD_LABEL);
    EXPECT_EQ(records[0].transcription_ms, result->at("transcriptionMs").get<std::uint64_t>());

    const auto events = usage_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "dictation_completed");
    EXPECT_EQ(events[0].succeeded, true);
    EXPECT_EQ(events[0].screen, std::nullopt);
    EXPECT_TRUE(events[0].duration_ms.has_value());
    const auto latency = latency_records(1);
    ASSERT_EQ(latency.size(), 1u);
    EXPECT_EQ(latency[0].at("outcome"), "success");
    const auto &stages = latency[0].at("stages_ms");
    for (const char *stage : {"release_tail_wait", "audio_prepare", "transcriber_lock", "client_text_cleanup",
                              "transcription", "release_to_text", "delivery", "release_to_paste"})
        EXPECT_TRUE(stages.contains(stage)) << stage;
    EXPECT_EQ(stages.at("transcription"), result->at("transcriptionMs").get<double>());
    EXPECT_EQ(latency[0].dump().find(MARKER), std::string::npos);
    for (const auto &body : endpoint->bodies()) EXPECT_EQ(body.dump().find(MARKER), std::string::npos);
    EXPECT_TRUE(app->payloads("transcription-skipped").empty());
}

TEST_F(DictationCommands, TranscribeRepliesTheTextWithoutEventsOrDelivery) {
    transcripts({"  just the text...  "});
    const std::string id = spoken_take();
    // Refused to every page: by the command table's own road.
    const auto result = test_support::call_past_access_check(*shell, "transcribe", {{"sessionId", id}}, "main");
    ASSERT_TRUE(result) << result.error().dump();
    EXPECT_EQ(*result, Json("just the text"));
    EXPECT_TRUE(dictation_events().empty());
    EXPECT_TRUE(usage_events().empty());
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording()) << "the take ended with the command";
}

TEST_F(DictationCommands, EmptyTranscriptsSkipThenNudgeAndATextResetsTheStreak) {
    transcripts({"", "", "", "hello", ""});
    std::vector<std::string> finals;
    for (int take = 0; take < 5; ++take) {
        const auto result = dictate(spoken_take());
        ASSERT_TRUE(result) << take << ": " << result.error().dump();
        finals.push_back(result->at("finalText"));
        EXPECT_EQ(result->at("model"), CLOUD_LABEL);
    }
    EXPECT_EQ(finals, (std::vector<std::string>{"", "", "", "hello", ""}));
    EXPECT_EQ(dictation_events(), (std::vector<std::string>{"transcription-skipped", "transcription-skipped",
                                              "transcription-empty-streak", "transcription-skipped"}));
    const auto nudge = app->payloads("transcription-empty-streak").at(0);
    EXPECT_EQ(nudge.at("streak"), 3);
    EXPECT_EQ(nudge.at("mode"), "cloud");
    EXPECT_EQ(nudge.at("model"), nullptr);
    EXPECT_EQ(app->payloads("transcription-skipped").at(0).at("reason"), "no_speech");
    EXPECT_EQ(dictation::CONSECUTIVE_EMPTY_TRANSCRIPTIONS.load(), 1u) << "the text reset the streak";

    std::vector<std::string> names;
    for (const auto &event : usage_events()) names.push_back(event.event);
    EXPECT_EQ(names, (std::vector<std::string>{"dictation_empty", "dictation_empty", "dictation_empty",
                                               "dictation_completed", "dictation_empty"}));
    std::vector<std::string> outcomes;
    for (const auto &record : latency_records(5)) outcomes.push_back(record.at("outcome"));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"empty", "empty", "empty", "success", "empty"}));
}

TEST_F(DictationCommands, ACancelOrASignOutDuringTranscriptionDeliversNothing) {
    std::string current;
    std::function<void()> meanwhile;
    server.on("POST", "/transcription/audio", [&](const test_support::RecordedRequest &) {
        meanwhile();
        return Reply::json(R"({"text":"never delivered"})");
    });

    current = spoken_take();
    meanwhile = [&] { ASSERT_TRUE(cmd::cancel_recording_session(current, *capture)); };
    EXPECT_EQ(dictate(current).error(), "Recording cancelled");

    current = spoken_take();
    meanwhile = [&] { auth::testing::sign_out(account->service()); };
    EXPECT_EQ(dictate(current).error(), auth::SUPERSEDED);

    EXPECT_TRUE(history().empty());
    const auto events = usage_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "dictation_cancelled");
    EXPECT_EQ(events[0].succeeded, std::nullopt);
    EXPECT_EQ(events[1].event, "dictation_completed");
    EXPECT_EQ(events[1].succeeded, false);
    const auto latency = latency_records(2);
    ASSERT_EQ(latency.size(), 2u);
    EXPECT_EQ(latency[0].at("outcome"), "cancelled");
    EXPECT_EQ(latency[1].at("outcome"), "error");
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
}

// A take cancelled while the cloud still has it ends at once: the next take
// need not wait for the service's answer, which is dropped with its request.
// The cancel is announced: the registry's clock stays still meanwhile.
TEST_F(DictationCommands, ACancelDuringTheUploadFreesTheNextTakeAtOnce) {
    static auto *still = new platform::runtime::ManualClock();
    RECORDING_SESSIONS.use_clock(still);
    struct RealClockAgain {
        ~RealClockAgain() { RECORDING_SESSIONS.use_clock(nullptr); }
    } real_clock_again;
    std::atomic<int> uploads{0};
    server.on("POST", "/transcription/audio", [&](const test_support::RecordedRequest &) {
        if (uploads++ > 0) return Reply::json(R"({"text":"the next take"})");
        Reply slow = Reply::json(R"({"text":"never delivered"})");
        slow.delay = 30s;  // cut short when the server stops
        return slow;
    });

    const std::string first = spoken_take();
    const auto dictating = start_dictation(first);
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(cmd::cancel_recording_session(first, *capture));
    const auto dictated = dictating.wait_for(10s);
    if (!dictated) server.stop();
    ASSERT_TRUE(dictated) << "the cancelled take waited for the cloud's answer";
    EXPECT_EQ(dictated->error(), "Recording cancelled");
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());

    const std::string next = spoken_take();
    const auto result = dictate(next);
    ASSERT_TRUE(result) << result.error().dump();
    EXPECT_EQ(result->at("finalText"), "the next take");
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "the next take");
}

// A take held past its 2-minute limit is stopped there and transcribed,
// and the user is told it was cut. The registry's manual clock stands in
// for the minutes (left to the process: a finished take's deadline task may
// still sleep on it).
TEST_F(DictationCommands, ATakeHeldPastItsLimitIsTranscribedAndTheUserToldItWasCut) {
    static auto *minutes = new platform::runtime::ManualClock();
    RECORDING_SESSIONS.use_clock(minutes);
    struct RealClockAgain {
        ~RealClockAgain() { RECORDING_SESSIONS.use_clock(nullptr); }
    } real_clock_again;
    test_support::x11::TextClient client(scratch / "paste");
    transcripts({"held past the limit"});
    const auto wav = scratch / "held.wav";
    ASSERT_EQ(run_shell("espeak-ng -s 200 -w '" + wav.string() + "' 'hello quillory'"), 0);

    const std::string id = fresh_id("held");
    ASSERT_EQ(invoke("start_recording", {{"sessionId", id}}), Json(nullptr));
    ASSERT_EQ(run_shell("paplay '" + wav.string() + "'"), 0);
    const auto reached = [&] { return !app->payloads("recording-limit-reached").empty(); };
    for (int second = 0; second <= 125 && !reached(); ++second) {
        minutes->wait_for_sleepers(1, 2s);
        minutes->advance(1s);
    }
    for (const auto until = std::chrono::steady_clock::now() + 10s; !reached() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(reached()) << "the take was not stopped at its limit";
    EXPECT_TRUE(app->payloads("recording-cancelled").empty());

    // The page, told of it, stops and transcribes as its own auto-stop does.
    EXPECT_EQ(invoke("stop_recording", {{"sessionId", id}}), Json(nullptr));
    const auto result = dictate(id);
    ASSERT_TRUE(result) << result.error().dump();
    EXPECT_EQ(result->at("finalText"), "held past the limit");
    EXPECT_EQ(client.next_paste(), "held past the limit");
    const auto notices = app->payloads("injection-notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].at("kind"), "recording_cut");
    EXPECT_EQ(notices[0].at("message"), std::string(dictation::RECORDING_CUT_NOTICE));
}

// A take the cloud turns away is not lost: its audio is kept for a retry,
// and the service's Retry-After is said in words.
TEST_F(DictationCommands, ARefusedCloudTakeKeepsItsAudioAndSaysWhenToTryAgain) {
    Reply throttled = Reply::json(R"({"error":"rate_limited"})", 429);
    throttled.headers.emplace_back("Retry-After", "90");
    server.script("POST", "/transcription/audio", throttled);
    const std::string id = spoken_take();
    const std::string words =
        "Cloud transcription is rate limited: too many requests in a short time. Try again in 2 minutes.";
    EXPECT_EQ(dictate(id).error(), words);
    const auto kept = dictation::last_failed_take();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, id);
    EXPECT_EQ(kept->account_id, "user-1");
    EXPECT_EQ(kept->error, words);
    EXPECT_GT(kept->samples.size(), 8000u);
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
}

TEST_F(DictationCommands, TakesWithoutSamples) {
    // A key tap: released before the microphone was ready, so the intake
    // never opened. Success, empty, no event, no recovery.
    const std::string tap = fresh_id("tap");
    RECORDING_SESSIONS.mark_shortcut_press(tap, true);
    (void)RECORDING_SESSIONS.release_shortcut(tap);
    ASSERT_EQ(invoke("start_recording", {{"sessionId", tap}}), Json(nullptr));
    ASSERT_EQ(invoke("stop_recording", {{"sessionId", tap}}), Json(nullptr));
    const auto tapped = dictate(tap);
    ASSERT_TRUE(tapped) << tapped.error().dump();
    EXPECT_EQ(*tapped, (Json{{"rawText", ""}, {"finalText", ""}, {"transcriptionMs", 0}, {"model", ""}}));

    // The microphone delivered, but nothing is left for the take.
    const std::string drained = fresh_id("drained");
    ASSERT_EQ(invoke("start_recording", {{"sessionId", drained}}), Json(nullptr));
    ASSERT_EQ(invoke("stop_recording", {{"sessionId", drained}}), Json(nullptr));
    (void)capture->slot.lock()->capture->take_buffer();
    EXPECT_EQ(dictate(drained).error(), "No audio recorded");

    EXPECT_TRUE(dictation_events().empty());
    EXPECT_EQ(server.request_count(), 0u);
    std::vector<std::pair<std::string, std::optional<bool>>> seen;
    for (const auto &event : usage_events()) seen.emplace_back(event.event, event.succeeded);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::optional<bool>>>{{"dictation_empty", true},
                                                                             {"dictation_empty", true}}));
}

TEST_F(DictationCommands, AStreamedTakeUsesTheStreamsTextAndTime) {
    (void)fake_tessaro::resource_root();
    fake_tessaro::Script script;
    script.final_per_push = true;
    script.at_finish = {{true, "done", 1}};
    fake_tessaro::control().reset(script);
    auto streaming = transcription::nemotron::NemotronTranscriber::create("/models/stream.gguf");
    ASSERT_TRUE(streaming) << streaming.error();
    set_mode(storage::config::TranscriptionMode::local, "nemotron-streaming");
    *engine->selected.lock() = TranscriberKind::local(*streaming);

    const std::string id = spoken_take();
    // The stream ran while the take recorded.
    EXPECT_GE(fake_tessaro::control().log().pushes, 1);
    // An engine change now does not matter: the stream already has the text.
    *engine->selected.lock() = std::nullopt;
    const auto result = dictate(id);
    ASSERT_TRUE(result) << result.error().dump();
    const std::string raw = result->at("rawText");
    EXPECT_TRUE(raw.starts_with("chunk1 ") && raw.ends_with(" done")) << raw;
    EXPECT_EQ(result->at("model"), "nemotron-streaming");
    EXPECT_EQ(server.request_count(), 0u);

    // A streamed take is reported even in local mode; its transcription
    // time holds the stream's finish.
    const auto latency = latency_records(1);
    ASSERT_EQ(latency.size(), 1u);
    const auto &stages = latency[0].at("stages_ms");
    ASSERT_TRUE(stages.contains("stream_finalize"));
    EXPECT_EQ(stages.at("transcription"), result->at("transcriptionMs").get<double>());
    EXPECT_GE(result->at("transcriptionMs").get<double>(), stages.at("stream_finalize").get<double>());
    EXPECT_EQ(latency[0].at("outcome"), "success");
}

TEST_F(DictationCommands, ALocalTakeIsLabelledWithTheConfiguredModel) {
    // whisper.cpp's threads spin while they wait for each other; on one
    // core it runs one thread and never waits.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        break;
    }
    const char *root = std::getenv("QUILLORY_TEST_TMP");
    const auto fixtures = std::filesystem::path(root ? root : "/tmp") / "whisper-engine-fixtures";
    std::filesystem::create_directories(fixtures);
    const auto model = fixtures / "tiny-random.bin";
    if (!std::filesystem::exists(model)) {
        const auto partial = model.string() + "." + std::to_string(::getpid());
        ASSERT_EQ(run_shell("/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                            "/tools/models/make_tiny_whisper.py " + partial),
                  0);
        std::filesystem::rename(partial, model);
    }
    auto whisper = transcription::whisper::WhisperTranscriber::create(model);
    ASSERT_TRUE(whisper) << whisper.error();
    set_mode(storage::config::TranscriptionMode::local, "whisper-tiny");
    *engine->selected.lock() = TranscriberKind::local(*whisper);

    const auto result = dictate(spoken_take());
    ASSERT_TRUE(result) << result.error().dump();
    EXPECT_EQ(result->at("model"), "whisper-tiny");
    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_EQ(usage_events().size(), 1u);
}

}  // namespace
