// How fast a take starts: start_recording on a warm stream (and on one the
// idle release had closed) until the intake is open and until the reply.
// The microphone is the fake audio host's, so the figures are the program's
// own work; the dictionary is the signed-in account's store, frozen once
// before the runs so every take reuses the cached view.
//
//   recording_start_bench [takes]

#include "application/models.h"
#include "audio/fake_host.h"
#include "auth/service.h"
#include "auth/testing.h"
#include "cli/options.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "observability/command_span.h"
#include "platform/runtime/runtime.h"
#include "storage/config.h"
#include "vocabulary/mod.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace cmd = commands::audio;

// Takes its own copy, so sorting leaves the caller's figures in take order. An even count yields
// the upper middle value: 50 takes read index 25. No values at all gives 0.0, which is what a run
// shows when its first take fails.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Both vectors grow together, one entry each for a take that started.
struct Figures {
    std::vector<double> intake_ms, reply_ms;
};

}  // namespace

int main(int argc, char **argv) {
    int takes = 50;
    tools::cli::Options options("recording_start_bench",
                                "How fast a take starts: start_recording on a warm stream and on one the idle release "
                                "had closed.");
    options.argument("TAKES", "takes of each", takes);
    if (const auto end = options.parse(argc, argv)) return *end;
    // The process id keeps simultaneous runs apart. The XDG variables set below point into this
    // folder, and that has to happen before the configuration is loaded and the dictionary is
    // opened, or the bench would work on the user's own files.
    const auto home = std::filesystem::temp_directory_path() / ("quillory-start-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    auto host = std::make_shared<audio::testing::FakeHost>();
    host->listed.push_back(
        audio::testing::FakeDevice::input("bench-mic", {1, 48'000, platform::audio::SampleFormat::F32}));
    host->default_input_name = "bench-mic";
    // Installed before the capture is built further down, so that the capture finds the fake
    // microphone.
    audio::set_audio_host(host);

    // Falls back to a default configuration when loading yields none.
    auto config = std::make_shared<storage::ConfigState>(storage::config::Config::load().value_or(storage::config::Config{}));
    auto account = std::make_shared<auth::SharedAuthService>("http://127.0.0.1:9", "http://127.0.0.1:9");
    auth::testing::sign_in(account->service(), "bench-user");
    auto engine = std::make_shared<application::models::EngineSlot>();
    *engine->selected.lock() = application::models::TranscriberKind{};
    auto managed = std::make_shared<cmd::ManagedAudioCapture>();
    // The slot's lock is held for the rebuild alone; the result is checked after it has been let
    // go.
    if (auto built = cmd::rebuild_audio_capture(*managed->slot.lock(), std::nullopt); !built) {
        std::fprintf(stderr, "no capture: %s\n", built.error().c_str());
        return 1;
    }
    // 2,000 correction rules in the active library, frozen once the way the
    // first take would, so every measured take reuses the cached view.
    auto repository = vocabulary::v2_repository();
    if (!repository) {
        std::fprintf(stderr, "no dictionary: %s\n", repository.error().c_str());
        return 1;
    }
    std::vector<quillory_contracts::VocabularyRule> rules;
    // Every rule has its own id and its own word pair, from "heard0" and "Fixed0" to "heard1999"
    // and "Fixed1999", so no two rules coincide.
    for (int i = 0; i < 2'000; ++i) {
        quillory_contracts::VocabularyRule rule;
        rule.id = vocabulary::v2::uuid();
        rule.original = "heard" + std::to_string(i);
        rule.replacement = "Fixed" + std::to_string(i);
        rule.enabled = true;
        rules.push_back(std::move(rule));
    }
    // The merge is handed the revision the store has now, or 0 when no snapshot could be read.
    const auto before = (*repository)->snapshot();
    auto stored = (*repository)->merge_synced_entities({}, std::move(rules), {}, {}, before ? before->revision : 0);
    if (!stored) {
        std::fprintf(stderr, "could not store the rules: %s\n", stored.error().c_str());
        return 1;
    }
    (void)(*repository)->freeze({});

    auto run = [&](bool released) {
        Figures figures;
        for (int i = 0; i < takes; ++i) {
            // The flag prints as 0 or 1, so ids such as "bench-0-3" and "bench-1-3" never clash
            // between the two runs.
            const std::string id = "bench-" + std::to_string(released) + "-" + std::to_string(i);
            // Closing the stream happens before the clock starts, so only the cost of opening it
            // again lands in the figures.
            if (released) managed->slot.lock()->capture->release_idle_stream();
            cmd::StartContext context{nullptr, managed, account, engine, config};
            const auto sent = Clock::now();
            // Blocks this thread until the command has replied. The result has two layers, the
            // outer one from running the task and the inner one from the command itself, and both
            // must hold a value.
            auto reply = platform::runtime::block_on(
                platform::runtime::process_runtime(),
                observability::command_span<void>("start_recording", cmd::start_recording(id, context)));
            const auto replied = Clock::now();
            if (!reply || !*reply) {
                std::fprintf(stderr, "start failed: %s\n", !reply ? reply.error().c_str() : reply->error().c_str());
                // A failed start ends this run, and the medians then cover the takes gathered so
                // far.
                return figures;
            }
            const double reply_ms = std::chrono::duration<double, std::milli>(replied - sent).count();
            const auto open_for = managed->slot.lock()->capture->millis_since_intake_opened().value_or(0);
            figures.reply_ms.push_back(reply_ms);
            // The capture tells how long ago the intake opened, so the opening time is counted
            // back from the reply: a reply at 12.4 ms with the intake open for 5 ms means it
            // opened at 7.4 ms. The age is read slightly after the reply was stamped and may
            // exceed it, hence the floor at 0. With no opening time known, the figure equals the
            // reply time.
            figures.intake_ms.push_back(std::max(0.0, reply_ms - static_cast<double>(open_for)));
            (void)cmd::cancel_recording_session(id, *managed);
        }
        return figures;
    };

    // The warm run goes first, before any take has closed the stream on purpose.
    const Figures warm = run(false);
    const Figures resumed = run(true);
    std::printf("start_recording, %d takes each (intake: whole milliseconds)\n", takes);
    std::printf("  warm stream:     intake open median %.1f ms (target 20), reply median %.2f ms (target 50)\n",
                median(warm.intake_ms), median(warm.reply_ms));
    std::printf("  resumed stream:  intake open median %.1f ms, reply median %.2f ms\n", median(resumed.intake_ms),
                median(resumed.reply_ms));
    std::filesystem::remove_all(home);
    return 0;
}
