// Engine dispatch and the local engine jobs on real engines: the
// random-weight tiny Whisper (tools/models/make_tiny_whisper.py), a scripted
// tiny Parakeet bundle (tools/models/make_tiny_parakeet.py), the streaming
// engine over the fake of its C interface library (support/fake_tessaro),
// and the cloud engine against a fake cloud over HTTPS on 127.0.0.1.
#include "application/models.h"
#include "auth/service.h"
#include "auth/service/lifecycle.h"
#include "auth/testing.h"
#include "commands/transcription.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "support/fake_server.h"
#include "support/fake_tessaro/fixture.h"
#include "support/scratch.h"
#include "support/test_certificate.h"
#include "transcription/mod.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using transcription::TranscriberKind;
using transcription::TranscriptionOutput;
using Outcome = std::expected<TranscriptionOutput, std::string>;

// Checks the engines through the one entry point a take uses, with real model files built on
// demand by Python scripts. The fixture signs in a test account, binds a session to it and runs
// each job to its end on the process runtime, so a test sees either a finished output or an error
// text. Tests then change one thing around that call, such as the signed-in account, the selected
// engine or the hint permission, and compare the result exactly. The ASSERT macros return only
// from the void helper they stand in, so the caller goes on after a failure there.
void run_command(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The tiny Whisper file, shared with the engine tests of every process.
fs::path tiny_whisper() {
    const char *root = std::getenv("QUILLORY_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "whisper-engine-fixtures";
    fs::create_directories(dir);
    // The finished name is the signal that the model is ready. Each process writes under its own
    // name, such as tiny-random.bin.4711, and renames it within the same folder, so no other
    // process can see a half-written model; when two build at once, the later rename replaces the
    // earlier file.
    const fs::path path = dir / "tiny-random.bin";
    if (fs::exists(path)) return path;
    const fs::path partial = path.string() + "." + std::to_string(getpid());
    run_command("/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                "/tools/models/make_tiny_whisper.py " + partial.string());
    fs::rename(partial, path);
    return path;
}

// A Parakeet bundle whose scores say " hello" "," " world" ".".
fs::path tiny_parakeet(const fs::path &folder) {
    // A rule gives one token a score of 10 for one state: the frame, the previous token and the
    // number of tokens so far.
    auto rule = [](int frame, int prev, int count, int token) {
        return nlohmann::json{{"frame", frame}, {"prev", prev}, {"count", count},
                              {"scores", {{std::to_string(token), 10}}}};
    };
    // Token numbers are positions in "vocab", and the rules form a chain. It starts at frame 3
    // with 7 (<blk>) as previous and count 0, which gives 1 (hello); then 1 with count 1 gives 2
    // (the comma), 2 with count 2 gives 3 (world), and 3 with count 3 gives 4 (the full stop).
    // Inserting a word means renumbering "prev" and "count" in every later rule.
    const nlohmann::json script{
        {"vocab", {"<unk>", "\u2581hello", ",", "\u2581world", ".", "a", "b", "<blk>"}},
        {"frames", 40},
        {"extra_scores", 0},
        {"rules", {rule(3, 7, 0, 1), rule(3, 1, 1, 2), rule(4, 2, 2, 3), rule(25, 3, 3, 4)}}};
    const fs::path script_file = folder.string() + ".json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script reads the file.
    std::ofstream(script_file) << script.dump();
    run_command("/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                "/tools/models/make_tiny_parakeet.py " + folder.string() + " " + script_file.string());
    return folder;
}

// A quiet sine of 0.17 radians per sample, about 433 Hz at 16 kHz; 16'000 samples are then one
// second. The same count gives the same samples on every run.
std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.2f * static_cast<float>(std::sin(0.17 * static_cast<double>(i)));
    return samples;
}

// whisper.cpp's threads spin while they wait for each other, which crawls
// when parallel test jobs take their cores away; on one core it runs one
// thread (the engine counts the cores it may use).
void pin_to_one_core() {
    // Threads inherit the mask of the thread that starts them, so this has to run before an engine
    // starts its own.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Takes the highest core of the allowed set, so with 0, 1 and 5 allowed it picks 5. Starting
    // from the current mask respects a limit set from outside, and a second call finds the one
    // core left and keeps it.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        return;
    }
}

class EngineDispatch : public ::testing::Test {
protected:
    // The order matters: the sign-in comes before the session is taken, because the session is
    // bound to the generation current at that moment.
    void SetUp() override {
        pin_to_one_core();
        auto loaded = storage::config::Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config = std::make_shared<storage::ConfigState>(std::move(*loaded));
        auth::testing::sign_in(auth->service(), "user-1");
        auth::testing::set_access_token(auth->service(), "dispatch-token");
        session.emplace(current_session());
    }

    // Two layers can fail. A job that the runtime could not finish gets the prefix "task failed:
    // ", while the engine's own error passes through unchanged, so an exact comparison tells them
    // apart. The account is the session saved in SetUp, not a new one, which is how a later
    // sign-in or sign-out makes it stale.
    Outcome transcribe(const TranscriberKind &engine, std::vector<float> samples, bool with_account = true,
                       std::vector<std::string> hints = {}, bool cloud_hints = false) {
        std::optional<auth::AccountSession> account;
        if (with_account) account = session;
        auto result = rt::block_on(rt::process_runtime(),
                                   engine.transcribe_for_account_with_vocabulary(std::move(samples), std::nullopt,
                                                                                 account, std::move(hints), cloud_hints));
        if (!result) return std::unexpected("task failed: " + result.error());
        return std::move(*result);
    }

    // The account binding of a take started now.
    auth::AccountSession current_session() {
        auto &service = auth->service();
        return {"user-1", service.guard(service.lifecycle()->generation())};
    }

    // Declared first, so it is built before the other members and destroyed after them.
    test_support::XdgSandbox sandbox;
    test_support::ScratchDir scratch;
    std::shared_ptr<storage::ConfigState> config;
    std::shared_ptr<auth::SharedAuthService> auth =
        std::make_shared<auth::SharedAuthService>("unused", "unused");
    std::optional<auth::AccountSession> session;
};

TEST_F(EngineDispatch, LocalEnginesGiveCleanedLocalOutputs) {
    auto whisper = transcription::whisper::WhisperTranscriber::create(tiny_whisper());
    ASSERT_TRUE(whisper) << whisper.error();
    const auto from_whisper = transcribe(TranscriberKind::local(*whisper), tone(16'000), true, {"Quillory"});
    ASSERT_TRUE(from_whisper) << from_whisper.error();
    // Random weights make the words unpredictable, so the test checks that cleaning the text a
    // second time changes nothing.
    EXPECT_EQ(from_whisper->text, transcription::clean_transcript(from_whisper->text));
    EXPECT_EQ(from_whisper->language, whisper->language());
    EXPECT_EQ(from_whisper->duration_ms, std::nullopt);
    EXPECT_EQ(from_whisper->mode, "local");

    auto parakeet = transcription::parakeet::ParakeetTranscriber::create(tiny_parakeet(scratch.path() / "parakeet"),
                                                                         transcription::parakeet::ParakeetVariant::V3);
    ASSERT_TRUE(parakeet) << parakeet.error();
    const TranscriberKind engine = TranscriberKind::local(*parakeet);
    // Silence is enough, as the words come from the scripted scores. The leading space of the
    // first token is gone from the result.
    EXPECT_EQ(transcribe(engine, std::vector<float>(32'000, 0.0f)),
              (Outcome(TranscriptionOutput{"hello, world.", std::nullopt, std::nullopt, "local"})));

    // A dead job leaves the lock poisoned for every later take; a take
    // without samples runs no job and so never meets the lock.
    parakeet->poison_for_testing();
    EXPECT_EQ(transcribe(engine, std::vector<float>(32'000, 0.0f)).error(),
              "Failed to lock Parakeet model: poisoned lock: another task failed inside");
    EXPECT_EQ(transcribe(engine, {}), (Outcome(TranscriptionOutput{"", std::nullopt, std::nullopt, "local"})));
}

TEST_F(EngineDispatch, TheStreamingEngineRefusesAFinishedTake) {
    (void)fake_tessaro::resource_root();
    // Clears the fake's shared log, so that the count of opened streams below belongs to this test
    // alone.
    fake_tessaro::control().reset();
    auto nemotron = transcription::nemotron::NemotronTranscriber::create("/models/stream.gguf");
    ASSERT_TRUE(nemotron) << nemotron.error();
    EXPECT_EQ(transcribe(TranscriberKind::local(*nemotron), tone(16'000)).error(),
              "Nemotron requires an active streaming recording");
    EXPECT_EQ(fake_tessaro::control().log().streams_opened, 0);
}

TEST_F(EngineDispatch, AStaleAccountFailsEveryEngineBeforeItRuns) {
    auto whisper = transcription::whisper::WhisperTranscriber::create(tiny_whisper());
    ASSERT_TRUE(whisper) << whisper.error();
    auto parakeet = transcription::parakeet::ParakeetTranscriber::create(tiny_parakeet(scratch.path() / "parakeet"),
                                                                         transcription::parakeet::ParakeetVariant::V3);
    ASSERT_TRUE(parakeet) << parakeet.error();
    // A poisoned engine would answer its own failure if it were reached.
    parakeet->poison_for_testing();
    // The fixture's session still names user-1 and the earlier generation, so from here on it is
    // stale.
    auth::testing::sign_in(auth->service(), "user-2");
    for (const auto &engine : {TranscriberKind::local(*whisper), TranscriberKind::local(*parakeet)})
        EXPECT_EQ(transcribe(engine, tone(16'000)).error(), auth::SUPERSEDED);
}

TEST_F(EngineDispatch, ACopyKeepsItsModelWhenTheSlotChanges) {
    application::models::EngineSlot slot;
    {
        // The engine is moved into the slot inside this block, so no local variable still owns the
        // model when the owners are counted.
        auto whisper = transcription::whisper::WhisperTranscriber::create(tiny_whisper());
        ASSERT_TRUE(whisper) << whisper.error();
        *slot.selected.lock() = TranscriberKind::local(std::move(*whisper));
    }
    auto copy = commands::transcription::clone_transcriber_handle(slot);
    ASSERT_TRUE(copy);
    const auto *shared = copy->local_as<transcription::whisper::WhisperTranscriber>();
    ASSERT_NE(shared, nullptr);
    // A weak pointer watches the model without counting as an owner.
    std::weak_ptr<transcription::whisper::WhisperContext> model = shared->context();
    EXPECT_EQ(model.use_count(), 2) << "the copy shares the slot's model";

    // Another engine is selected mid-take; the take's copy goes on.
    *slot.selected.lock() = std::nullopt;
    // The slot has let go, which leaves the copy as the only owner.
    EXPECT_EQ(model.use_count(), 1);
    const auto text = transcribe(*copy, tone(16'000));
    ASSERT_TRUE(text) << text.error();
    // The model must go at once, so the finished job may not have kept a reference. "shared"
    // points into the copy and must not be used after this.
    copy.reset();
    EXPECT_TRUE(model.expired()) << "the last copy frees the model";
    EXPECT_EQ(commands::transcription::clone_transcriber_handle(slot), std::nullopt);
}

TEST_F(EngineDispatch, CloudHintsTravelOnlyWhenAllowed) {
    // The fake server speaks HTTPS with the test's own certificate, which the client has to accept
    // before the first request.
    platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
    test_support::FakeServer server(true);
    for (int i = 0; i < 2; ++i)
        server.script("POST", "/transcription/audio",
                      test_support::Reply::json(R"({"text":"  hello there...  ","language":"en","duration_ms":321})"));
    // The third reply has only a text, for the call without an account; language and duration must
    // then come out empty, not as defaults.
    server.script("POST", "/transcription/audio", test_support::Reply::json(R"({"text":"bare"})"));
    const auto engine =
        TranscriberKind::cloud(transcription::groq::GroqTranscriber::create(server.base_url(), std::nullopt, auth, config));
    const std::vector<std::string> hints = {"Quillory", "Tandrel"};

    // The reply's outer spaces and closing dots are cleaned away, while "en" and 321 arrive as
    // sent.
    EXPECT_EQ(transcribe(engine, tone(16'000), true, hints, false),
              (Outcome(TranscriptionOutput{"hello there", std::string("en"), 321, "cloud"})));
    EXPECT_EQ(transcribe(engine, tone(16'000), true, hints, true).value().text, "hello there");
    EXPECT_EQ(transcribe(engine, tone(16'000), false),
              (Outcome(TranscriptionOutput{"bare", std::nullopt, std::nullopt, "cloud"})));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The first call did pass hints, but without permission; they must be absent from the upload
    // itself. With permission, both words travel as one JSON array in a single part.
    EXPECT_TRUE(requests[0].part_values("keywords").empty());
    EXPECT_EQ(requests[1].part_values("keywords"), std::vector<std::string>{R"(["Quillory","Tandrel"])"});

    // A stale account sends nothing.
    auth::testing::sign_out(auth->service());
    EXPECT_EQ(transcribe(engine, tone(16'000)).error(), auth::SUPERSEDED);
    // Still the three earlier requests: the refusal came before any upload.
    EXPECT_EQ(server.request_count(), 3u);
    server.stop();
    // The extra certificate is set outside the fixture, so it is taken back here for the tests
    // that follow in this process.
    platform::http::testing::set_extra_ca(std::nullopt);
}

}  // namespace
