// What the dictation command itself adds to a 30 s take: from the command's
// entry to the engine call (release-tail wait, taking the samples, gain,
// levels, audible range, trimming and padding, the engine copy) and from the
// engine's text to the delivery call (dictionary corrections, the account
// checks). The engine is the cloud engine against a fake cloud on
// 127.0.0.1 and the microphone the fake audio host's; their own time is
// taken out through the take's latency record ("cloud_total", "delivery").
// Target: under 15 ms together.
//
//   dictation_pipeline_bench [takes]

#include "audio/capture.h"
#include "audio/fake_host.h"
#include "auth/service.h"
#include "auth/service/lifecycle.h"
#include "auth/testing.h"
#include "cli/options.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "commands/transcription.h"
#include "observability/command_span.h"
#include "platform/http/client.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "storage/config.h"
#include "support/fake_server.h"
#include "support/test_certificate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace cmd = commands::audio;
using commands::recording::RECORDING_SESSIONS;

// Works on its own copy, so the caller's vector keeps its take order. With an even count it
// returns the upper of the two middle values: for 20 takes, index 10 of the sorted list, the
// eleventh smallest. An empty list gives 0.0 instead of an out-of-range read.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// A stage the record doesn't mention counts as 0, so the sums and differences in main need no
// special case. A record without "stages_ms" itself throws.
double stage(const nlohmann::json &record, const char *name) {
    const auto &stages = record.at("stages_ms");
    return stages.contains(name) ? stages.at(name).get<double>() : 0.0;
}

}  // namespace

// Measured times don't affect the exit status: it is 1 when the capture, the admission or the stop
// fails, and 0 even if the medians exceed the target.
int main(int argc, char **argv) {
    int takes = 20;
    tools::cli::Options options("dictation_pipeline_bench",
                                "What transcribe_and_inject adds to a 30 s take around the engine and the delivery "
                                "(fake audio\nhost, a fake cloud on 127.0.0.1).");
    options.argument("TAKES", "takes measured", takes);
    if (const auto end = options.parse(argc, argv)) return *end;
    // The process id keeps runs going on at the same time out of each other's directories.
    const auto home = std::filesystem::temp_directory_path() / ("quillory-pipeline-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    platform::log::set_filter(platform::log::Filter::parse("warn,quillory_latency=info"));

    auto host = std::make_shared<audio::testing::FakeHost>();
    auto device = audio::testing::FakeDevice::input("bench-mic", {1, 16'000, platform::audio::SampleFormat::F32});
    host->listed.push_back(device);
    host->default_input_name = "bench-mic";
    host->default_input = device;
    // Has to come before rebuild_audio_capture, so that the capture is built on the fake
    // microphone whose stream the loop feeds.
    audio::set_audio_host(host);
    auto managed = std::make_shared<cmd::ManagedAudioCapture>();
    if (auto built = cmd::rebuild_audio_capture(*managed->slot.lock(), std::nullopt); !built) {
        std::fprintf(stderr, "no capture: %s\n", built.error().c_str());
        return 1;
    }

    platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
    test_support::FakeServer server(true);
    server.script("POST", "/transcription/audio", test_support::Reply::json(R"({"text":"thirty seconds of words"})"));

    storage::config::Config settings;
    settings.transcription.mode = storage::config::TranscriptionMode::cloud;
    auto config = std::make_shared<storage::ConfigState>(settings);
    auto account = std::make_shared<auth::SharedAuthService>("unused", "unused");
    auth::testing::sign_in(account->service(), "bench-user");
    auth::testing::set_access_token(account->service(), "bench-token");
    commands::transcription::DictationContext context;
    // The command reads its samples from this same capture object, which the loop fills before
    // each call.
    context.capture = managed;
    context.engine = std::make_shared<application::models::EngineSlot>();
    *context.engine->selected.lock() = transcription::TranscriberKind::cloud(
        transcription::groq::GroqTranscriber::create(server.base_url(), std::nullopt, account, config));
    context.config = config;
    context.auth = account;

    std::mutex mutex;
    std::vector<nlohmann::json> records;
    // Shares the records with the polling loop in main, hence the mutex. A message counts only if
    // it holds both the marker and a brace; everything from the first brace to the end is parsed
    // as JSON.
    platform::log::add_observer([&](const platform::log::Record &record) {
        const auto brace = record.message.find('{');
        if (record.message.find("transcription_latency") == std::string::npos || brace == std::string::npos) return;
        std::lock_guard lock(mutex);
        records.push_back(nlohmann::json::parse(record.message.substr(brace)));
    });

    // 30 s of a voice-like tone with pauses.
    std::vector<float> take(480'000);
    // Blocks of 8,000 samples are half a second at 16 kHz, and every fourth is silent: 1.5 s of
    // tone, then 0.5 s of silence, 15 times over. The last block, number 59, is silent, so the
    // take ends in a pause. A step of 0.11 radians per sample is about 280 Hz.
    for (std::size_t i = 0; i < take.size(); ++i)
        take[i] = (i / 8'000) % 4 == 3 ? 0.0f : 0.2f * static_cast<float>(std::sin(0.11 * static_cast<double>(i)));

    std::vector<double> before_engine, after_engine, overhead;
    for (int i = 0; i < takes; ++i) {
        const std::string id = "bench-take-" + std::to_string(i);
        {
            auto lease = RECORDING_SESSIONS.admit(id);
            auto &service = account->service();
            // The user must be the one signed in above, and the guard is made from the account's
            // current lifecycle generation.
            if (!lease || !lease->bind_account({"bench-user", service.guard(service.lifecycle()->generation())})) {
                std::fprintf(stderr, "admission failed\n");
                return 1;
            }
            {
                // The inner block releases the slot before the audio is fed, because the duration
                // check and the pause below lock it again.
                auto slot = managed->slot.lock();
                if (!lease->start_capture(*slot->capture)) return 1;
            }
            (void)lease->commit_capturing();
            auto *stream = static_cast<audio::testing::FakeStream *>(device->last_stream);
            // In pieces the collector drains, so the ring never overflows.
            for (std::size_t at = 0; at < take.size(); at += 1'600) {
                // 1,600 samples are 100 ms of audio, so the take goes in as 300 pieces, far faster
                // than real time.
                stream->deliver(take.data() + at, std::min<std::size_t>(1'600, take.size() - at));
                std::this_thread::sleep_for(1ms);
            }
            while (managed->slot.lock()->capture->duration_seconds() < 29.99f) std::this_thread::sleep_for(1ms);
            // The wait above has seen at least 29.99 s arrive, so stopping here doesn't cut the
            // take short. The stop is requested first, then the capture paused, and only then is
            // the audio committed as closed.
            auto stopping = RECORDING_SESSIONS.request_stop(id);
            managed->slot.lock()->capture->pause();
            if (!stopping || !stopping->commit_audio_closed()) return 1;
        }
        (void)platform::runtime::block_on(
            platform::runtime::process_runtime(),
            observability::command_span<commands::transcription::TranscriptionResult>(
                "transcribe_and_inject", commands::transcription::transcribe_and_inject(id, context)));
        // The writer thread logs the record a moment later.
        nlohmann::json record;
        // Takes run one at a time and the next can't start until this loop ends, which is what
        // ties record i to take i.
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (records.size() > static_cast<std::size_t>(i)) {
                    // Copied under the lock, since a later push_back may move the vector's
                    // elements.
                    record = records[i];
                    break;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        before_engine.push_back(stage(record, "release_tail_wait") + stage(record, "audio_prepare") +
                                stage(record, "transcriber_lock"));
        after_engine.push_back(stage(record, "client_text_cleanup"));
        // Also catches time that no named stage covers. A command of 120 ms with 90 in the cloud
        // and 20 in delivery leaves 10.
        overhead.push_back(stage(record, "command_total") - stage(record, "cloud_total") - stage(record, "delivery"));
    }

    std::printf("transcribe_and_inject on a 30 s take, %d takes (medians)\n", takes);
    std::printf("  entry to engine call:     %.2f ms\n", median(before_engine));
    std::printf("  engine text to delivery:  %.2f ms\n", median(after_engine));
    // Adds two medians, which can differ from the median of per-take sums: 1, 2, 9 before and 9,
    // 1, 2 after give 4 here, while the sums 10, 3, 11 have median 10.
    std::printf("  together:                 %.2f ms (target 15)\n", median(before_engine) + median(after_engine));
    std::printf("  all command time besides engine and delivery: %.2f ms\n", median(overhead));
    server.stop();
    std::filesystem::remove_all(home);
    return 0;
}
