// A whole dictation, end to end, as a user makes it: the program (the
// dictation probe) under its own Xvfb, PulseAudio and session bus, a text
// client with the focus, Control+Alt held with XTEST while espeak-ng speaks
// into the microphone, and the words landing in the client and in the
// history. Only the remote services are fakes (one HTTPS server on
// 127.0.0.1 for the account service and the cloud). Three legs in one run
// of the program: the cloud (twice, the second take right after the
// first), copy mode, and the local tiny Whisper.
#include "dictation_e2e_fixture.h"
#include "support/session_bus.h"
#include "transcription/models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace dictation_e2e;

constexpr const char *INSIDE = "QUILLORY_E2E_TEST_BUS";

TEST(DictationEndToEnd, RunsOnAPrivateSessionBus) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "already inside";
    // The Secret Service on the bus is the test's own gnome-keyring.
    EXPECT_EQ(test_support::run_self_on_private_bus(INSIDE, "DictationEndToEndInside.*"), 0);
}

std::size_t uploads(Desk &desk) {
    std::size_t n = 0;
    for (const auto &r : desk.server().requests()) n += r.path == "/transcription/audio";
    return n;
}

json history(Desk &desk) {
    const json reply = desk.call("get_history_page", {{"offset", 0}, {"limit", 50}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.contains("ok") ? reply["ok"].value("records", json::array()) : json::array();
}

// What the program reported once its run had ended: no thread its own code
// started is still alive (it would reach the shell and the statics as they
// go), whatever it is called, and every thread it started had a name.
void expect_no_thread_of_ours_after_run(Desk &desk) {
    const auto own = desk.wait_for("ownThreadsAfterRun", 1, 1s);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->at("value"), json::array()) << own->dump();
    const auto unnamed = desk.wait_for("unnamedThreads", 1, 1s);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->at("value"), json::array()) << unnamed->dump();
}

// Key presses of V that reached the client since the last look.
int v_presses(Desk &desk, unsigned v) {
    int presses = 0;
    for (const auto &line : desk.client().output().pending_lines())
        if (line.starts_with("key ") && std::stoul(line.substr(4)) == v) ++presses;
    return presses;
}

TEST(DictationEndToEndInside, HoldSpeakReleaseLandsInTheFocusedClientAndTheHistory) {
    if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs under DictationEndToEnd.RunsOnAPrivateSessionBus";
    Desk desk("dictation_e2e");
    desk.start(QUILLORY_DICTATION_PROBE);
    ASSERT_GT(desk.speech_seconds(), 1.0);

    // ---- Cloud ------------------------------------------------------------
    // Two takes, the second pressed as soon as the first one has ended
    // natively (its latency record is written once its lease is gone),
    // which may be before the page has heard its text.
    // Nobody is signed in: the pill refuses takes until the browser sign-in
    // has come back to the program.
    ASSERT_EQ(desk.sign_in(), "") << desk.stderr_text();
    const json cloud = desk.select({{"kind", "cloud"}, {"language", nullptr}}, "e2e-cloud");
    ASSERT_EQ(cloud["ok"].value("readiness", ""), "ready") << cloud.dump();
    ASSERT_TRUE(desk.wait_available());
    for (std::size_t take = 1; take <= 2; ++take) {
        SCOPED_TRACE("cloud take " + std::to_string(take));
        ASSERT_TRUE(desk.take()) << desk.stderr_text();
        ASSERT_EQ(desk.client().next_paste(), SENTENCE) << desk.stderr_text();
        ASSERT_EQ(desk.wait_for_latency_records(take).size(), take);
    }
    ASSERT_TRUE(desk.wait_for("event", 2, 10s, Desk::event_named("transcription-recorded")));
    ASSERT_EQ(uploads(desk), 2u);
    bool exchanged = false;
    for (const auto &request : desk.server().requests())
        exchanged = exchanged || (request.path == "/auth/desktop/exchange" &&
                                  request.body.find("\"code\":\"e2e-code\"") != std::string::npos);
    EXPECT_TRUE(exchanged) << "the desktop code the browser brought back was exchanged";
    std::size_t take = 0;
    for (const auto &upload : desk.server().requests()) {
        if (upload.path != "/transcription/audio") continue;
        EXPECT_EQ(upload.header("authorization"), std::string("Bearer ") + ACCESS_TOKEN);
        const auto audio = upload.part_values("audio");
        ASSERT_EQ(audio.size(), 1u);
        const auto seconds = wav_seconds(audio[0]);
        ASSERT_TRUE(seconds);
        // The take holds the speech, the 300 ms of silence and the tail;
        // trimmed silence may take a little off either end. It holds no
        // more than the keys were held, however long a busy machine took
        // to handle the release (a period of capture may round it up).
        EXPECT_GT(*seconds, desk.speech_seconds() - 0.3);
        ASSERT_LT(take, desk.held_seconds().size());
        EXPECT_LT(*seconds, desk.held_seconds()[take++] + 0.1);
    }
    const json cloud_records = history(desk);
    ASSERT_EQ(cloud_records.size(), 2u);
    for (const auto &record : cloud_records) EXPECT_EQ(record.value("text", ""), SENTENCE);
    const auto latency = desk.wait_for_latency_records(2);
    ASSERT_EQ(latency.size(), 2u);
    for (const auto &record : latency) {
        EXPECT_EQ(record.value("outcome", ""), "success");
        EXPECT_TRUE(record["stages_ms"].contains("release_to_paste")) << record.dump();
    }

    // ---- Copy mode --------------------------------------------------------
    {
        SCOPED_TRACE("copy mode");
        ASSERT_EQ(desk.call("set_copy_to_clipboard", {{"enabled", true}}), json({{"ok", nullptr}}));
        Keyboard keys;
        const unsigned v = keys.keycode(XK_v);
        (void)v_presses(desk, v);
        ASSERT_TRUE(desk.take());
        ASSERT_TRUE(desk.wait_for("event", 3, 10s, Desk::event_named("transcription-recorded")));
        const auto notice = desk.wait_for("event", 1, 10s, [](const json &e) {
            return e.value("name", "") == "injection-notice" && e["payload"].value("kind", "") == "copied_to_clipboard";
        });
        EXPECT_TRUE(notice);
        EXPECT_EQ(v_presses(desk, v), 0);
        EXPECT_EQ(history(desk)[0].value("text", ""), SENTENCE);
        // What the clipboard holds is what the client pastes.
        keys.key(XK_Control_L, true);
        keys.key(XK_v, true);
        keys.key(XK_v, false);
        keys.key(XK_Control_L, false);
        EXPECT_EQ(desk.client().next_paste(), SENTENCE);
        ASSERT_EQ(desk.call("set_copy_to_clipboard", {{"enabled", false}}), json({{"ok", nullptr}}));
    }

    // ---- Local Whisper ----------------------------------------------------
    {
        SCOPED_TRACE("local whisper");
        ASSERT_TRUE(desk.pin_program_to_one_cpu());
        // The tiny model is the catalogue's large-v3-turbo: in the models
        // folder it is installed.
        const auto &file = transcription::models::files_of(
            transcription::models::builtin_catalogue(),
            transcription::models::LocalModel::whisper(transcription::models::WhisperModel::LargeV3Turbo));
        fs::create_directories(desk.models_dir());
        fs::copy_file(tiny_whisper(), desk.models_dir() / file.files[0].local_name);
        const json local = desk.select({{"kind", "local"}, {"modelId", "large-v3-turbo"}}, "e2e-local");
        ASSERT_EQ(local["ok"].value("readiness", ""), "ready") << local.dump();
        ASSERT_TRUE(desk.wait_available());
        ASSERT_TRUE(desk.take());
        const auto pasted = desk.client().next_paste();
        ASSERT_TRUE(pasted) << desk.stderr_text();
        EXPECT_FALSE(pasted->empty());
        ASSERT_TRUE(desk.wait_for("event", 4, 10s, Desk::event_named("transcription-recorded")));
        const json records = history(desk);
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].value("text", ""), *pasted);
        EXPECT_EQ(records[0].value("model", ""), "large-v3-turbo");
        EXPECT_EQ(uploads(desk), 3u);
    }

    EXPECT_EQ(desk.count("console"), 0u) << desk.reports_of("console") << "\n" << desk.stderr_text();
    EXPECT_EQ(desk.stop(), 0);
    EXPECT_EQ(desk.left_behind(), 0);
    expect_no_thread_of_ours_after_run(desk);
}

// A quit while a long operation waits on the network: the program ends
// promptly instead of waiting for it, and no thread of its own outlives
// run(). The fake server holds each operation's request far longer than
// the quit may take, so an exit that waited for it would not end in time.
constexpr const char *QUIT_INSIDE = "QUILLORY_QUIT_TEST_BUS";

TEST(DictationQuit, RunsOnAPrivateSessionBus) {
    if (std::getenv(QUIT_INSIDE)) GTEST_SKIP() << "already inside";
    EXPECT_EQ(test_support::run_self_on_private_bus(QUIT_INSIDE, "DictationQuitInside.*"), 0);
}

constexpr auto HELD = std::chrono::minutes(10);

test_support::Reply held_reply() {
    test_support::Reply reply = test_support::Reply::json("{}");
    reply.delay = HELD;
    return reply;
}

struct LongOperation {
    const char *name;
    // Starts the operation; empty once its request is held by the server,
    // else what went wrong.
    std::function<std::string(Desk &)> begin;
};

TEST(DictationQuitInside, AQuitDuringALongOperationEndsTheRunWithNoThreadLeft) {
    if (!std::getenv(QUIT_INSIDE)) GTEST_SKIP() << "runs under DictationQuit.RunsOnAPrivateSessionBus";
    const std::vector<LongOperation> operations = {
        {"a take being transcribed in the cloud",
         [](Desk &desk) -> std::string {
             desk.answer_delay = HELD;
             if (auto failed = desk.sign_in(); !failed.empty()) return failed;
             const json cloud = desk.select({{"kind", "cloud"}, {"language", nullptr}}, "quit-cloud");
             if (cloud["ok"].value("readiness", "") != "ready") return "cloud not ready: " + cloud.dump();
             if (!desk.wait_available()) return "the pill never took a press";
             if (!desk.take()) return "the take never recorded";
             return desk.wait_for_request("/transcription/audio") ? "" : "the take was never uploaded";
         }},
        {"a model download",
         [](Desk &desk) -> std::string {
             namespace models = transcription::models;
             const auto &file = models::files_of(models::builtin_catalogue(),
                                                 models::LocalModel::whisper(models::WhisperModel::LargeV3Turbo))
                                        .files[0];
             const std::string path =
                     std::string(HUB_PATH) + file.repository + "/resolve/" + file.revision + "/" + file.remote_name;
             desk.server().on("GET", path, [](const test_support::RecordedRequest &) { return held_reply(); });
             // Chosen while not installed, the model is fetched first.
             desk.send_call("select_transcription_target",
                            {{"request",
                              {{"requestId", "quit-download"}, {"target", {{"kind", "local"}, {"modelId", "large-v3-turbo"}}}}}});
             return desk.wait_for_request(path) ? "" : "the download never reached the hub";
         }},
        {"a dictionary sync",
         [](Desk &desk) -> std::string {
             desk.server().on("POST", "/vocabulary/v2/sync",
                              [](const test_support::RecordedRequest &) { return held_reply(); });
             if (auto failed = desk.sign_in(); !failed.empty()) return failed;
             const json enabled =
                     desk.call("vocabulary_sync_enable", {{"expectedAccountId", ACCOUNT_ID}, {"copyLocal", false}});
             if (!enabled.contains("ok")) return "vocabulary_sync_enable answered " + enabled.dump();
             desk.send_call("vocabulary_sync_now", {{"expectedAccountId", ACCOUNT_ID}});
             return desk.wait_for_request("/vocabulary/v2/sync") ? "" : "the sync never reached the service";
         }},
        {"a sign-in waiting for the browser to come back",
         [](Desk &desk) -> std::string {
             const json url = desk.call("start_web_login", {{"redirectUri", "quillory://auth/callback"}});
             if (!url.contains("ok") || !url["ok"].is_string()) return "start_web_login answered " + url.dump();
             desk.send_call("plugin:shell|open", {{"path", url["ok"]}});
             return desk.wait_for("open_url", 1, 10s) ? "" : "the sign-in page never reached the browser";
         }},
    };
    for (const auto &operation : operations) {
        SCOPED_TRACE(operation.name);
        Desk desk("dictation_quit");
        desk.start(QUILLORY_DICTATION_PROBE);
        const std::string failed = operation.begin(desk);
        ASSERT_EQ(failed, "") << desk.stderr_text();
        // Bounded by the fixture far below HELD: an exit that waited for the
        // held request would not end in time.
        EXPECT_EQ(desk.stop(), 0) << desk.stderr_text();
        EXPECT_EQ(desk.left_behind(), 0);
        expect_no_thread_of_ours_after_run(desk);
    }
}

}  // namespace
