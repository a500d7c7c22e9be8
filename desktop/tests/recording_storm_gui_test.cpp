// The commands of one take overlapping, as a page on a busy machine can send
// them: start_recording, stop_recording, transcribe_and_inject and
// cancel_recording_session for one take id from the pill's page, in an order
// drawn from fixed seeds, half of the takes all at once and half a random
// 0-200 ms apart, then one more cancel. The real program (the dictation
// probe) under its own Xvfb, PulseAudio and session bus, signed in to the
// fake cloud on 127.0.0.1, as in the end-to-end dictation test. Every
// command is answered, no answer tells of a lock poisoned or a take never
// freed, the microphone still records a whole take afterwards, and the
// program quits with status 0 (and, in the sanitizer build, no report).
#include "dictation_e2e_fixture.h"
#include "support/session_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dictation_e2e;

constexpr const char *INSIDE = "QUILLORY_STORM_TEST_BUS";

TEST(RecordingStorm, RunsOnAPrivateSessionBus) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "already inside";
    EXPECT_EQ(test_support::run_self_on_private_bus(INSIDE, "RecordingStormInside.*"), 0);
}

constexpr std::array<const char *, 4> COMMANDS = {"start_recording", "stop_recording", "transcribe_and_inject",
                                                  "cancel_recording_session"};

// Answers no command of a take may give, whatever the order: each tells of
// a fault (a lock poisoned by a crashing holder, a take the registry never
// freed, a command left unanswered).
constexpr std::array<const char *, 5> FAULTS = {"poisoned", "Audio state unavailable", "Recording state unavailable",
                                                "still finishing", "no answer to request"};

std::string fault_in(const json &answer) {
    if (answer.contains("ok")) return "";
    if (!answer.contains("error")) return "neither ok nor error: " + answer.dump();
    const std::string error = answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
    for (const char *fault : FAULTS)
        if (error.find(fault) != std::string::npos) return error;
    return "";
}

TEST(RecordingStormInside, EveryCommandOfOverlappingTakesIsAnsweredAndTheCaptureSurvives) {
    if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs under RecordingStorm.RunsOnAPrivateSessionBus";
    Desk desk("recording_storm");
    desk.start(QUILLORY_DICTATION_PROBE);
    ASSERT_EQ(desk.sign_in(), "") << desk.stderr_text();
    const json cloud = desk.select({{"kind", "cloud"}, {"language", nullptr}}, "storm-cloud");
    ASSERT_EQ(cloud["ok"].value("readiness", ""), "ready") << cloud.dump();
    ASSERT_TRUE(desk.wait_available());

    std::size_t recorded = 0;
    for (const unsigned seed : {68u, 1368u}) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> pause_ms(0, 200);
        for (int take = 0; take < 30; ++take) {
            const std::string id = "storm-" + std::to_string(seed) + "-" + std::to_string(take);
            SCOPED_TRACE(id);
            std::array<const char *, 4> order = COMMANDS;
            std::shuffle(order.begin(), order.end(), random);
            const bool paced = take % 2 == 1;
            std::vector<std::pair<const char *, int>> sent;
            for (const char *command : order) {
                // The pauses only shape the overlap; no outcome waits on them.
                if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
                sent.emplace_back(command, desk.send_call(command, {{"sessionId", id}}, "main"));
            }
            for (const auto &[command, call] : sent) {
                const json answer = desk.reply_to(call);
                ASSERT_EQ(fault_in(answer), "") << command << "\n" << desk.stderr_text();
                if (std::string_view(command) == "start_recording" && answer.contains("ok")) ++recorded;
            }
            const json last = desk.call("cancel_recording_session", {{"sessionId", id}}, "main");
            ASSERT_EQ(fault_in(last), "") << desk.stderr_text();
        }
    }
    // Orders that start first must have recorded, or the storm tried nothing.
    EXPECT_GT(recorded, 0u);

    // The capture the storm used is the one a user's next take records with.
    const std::size_t histories = desk.count("event", Desk::event_named("transcription-recorded"));
    ASSERT_TRUE(desk.take()) << desk.stderr_text();
    EXPECT_TRUE(desk.wait_for("event", histories + 1, 30s, Desk::event_named("transcription-recorded")))
            << desk.stderr_text();

    EXPECT_EQ(desk.stop(), 0) << desk.stderr_text();
    EXPECT_EQ(desk.left_behind(), 0);
}

}  // namespace
