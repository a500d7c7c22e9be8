// How soon a streamed take's text is ready: the time from the finish flag
// (the key went up and the capture stopped) to the final text, for takes
// whose samples arrive in 20 ms blocks as the capture delivers them while
// the stream is fed.
//
// "fake": the scripted fake of the C interface library
// (desktop/tests/support/fake_tessaro), so the figure is the stream loop's
// own: at most one 20 ms poll plus one chunk; one second of constant signal
// per take. "real": the built libtessaro_asr_c with a generated cache-aware
// model (desktop/tests/support/real_tessaro), fed espeak-ng speech; the
// figure adds the engine's last chunk and its final flush.
//
//   streaming_finish_bench [takes] [fake|real]

#include "cli/options.h"
#include "commands/recording.h"
#include "control.h"
#include "fixture.h"
#include "support/real_tessaro/fixture.h"
#include "platform/runtime/runtime.h"
#include "transcription/nemotron.h"
#include "transcription/streaming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace streaming = transcription::streaming;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0.0;
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char **argv) {
    int takes = 0;
    std::string mode = "fake";
    tools::cli::Options options("streaming_finish_bench",
                                "From the finish flag to a streamed take's final text, on the scripted fake of the "
                                "engine's C\ninterface library or on the real one with a generated model.");
    options.argument("TAKES", "takes measured (default: 30 on the fake, 10 on the real one)",
                     [&takes](std::string_view text) { return tools::cli::read_number(text, takes) && takes > 0; })
            .argument("fake|real", "which library", [&mode](std::string_view text) {
                mode = text;
                return text == "fake" || text == "real";
            });
    if (const auto end = options.parse(argc, argv)) return *end;
    const bool real = mode == "real";
    if (takes <= 0) takes = real ? 10 : 30;

    std::filesystem::path model = "/models/bench.gguf";
    std::vector<float> signal(16'000, 0.1f);
    if (real) {
        (void)real_tessaro::resource_root();
        model = real_tessaro::model();
        signal = real_tessaro::speech("hold a key and speak into the microphone");
    } else {
        (void)fake_tessaro::resource_root();
        fake_tessaro::Script script;
        script.final_per_push = true;
        fake_tessaro::control().reset(script);
    }
    auto engine = transcription::nemotron::NemotronTranscriber::create(model);
    if (!engine) {
        std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
        return 1;
    }

    static commands::recording::RecordingSessions registry;
    std::vector<double> finish_ms;
    for (int take = 0; take < takes; ++take) {
        const std::string id = "bench-" + std::to_string(take);
        auto admitted = registry.admit(id);
        if (!admitted) return 1;
        std::optional<commands::recording::SessionLease> lease(std::move(*admitted));
        auto handle = streaming::StreamHandle::create(1.0f);
        auto worker = lease->attach_stream(handle);
        if (!worker) return 1;
        auto buffer = std::make_shared<audio::capture::TakeBuffer>();
        streaming::StreamHandle::spawn(
            handle,
            [buffer]() -> std::expected<streaming::CaptureView, std::string> {
                return streaming::CaptureView{buffer, 0};
            },
            *engine, {}, std::move(*worker));

        // The signal in 20 ms blocks, at the capture's pace.
        for (std::size_t at = 0; at < signal.size(); at += 320) {
            {
                std::lock_guard lock(buffer->mutex);
                const auto end = signal.begin() + static_cast<std::ptrdiff_t>(std::min(signal.size(), at + 320));
                buffer->samples.insert(buffer->samples.end(), signal.begin() + static_cast<std::ptrdiff_t>(at), end);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto stopped = Clock::now();
        auto text = platform::runtime::block_on(platform::runtime::process_runtime(), handle.finish());
        finish_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stopped).count());
        if (!text || !*text) {
            std::fprintf(stderr, "take %d failed\n", take);
            return 1;
        }
        lease.reset();  // ends the take; the job's release lets the registry forget it
        while (!registry.try_is_idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("finish flag to final text over %d takes of %.2f s (%s): median %.2f ms, p90 %.2f ms, max %.2f ms%s\n",
                takes, static_cast<double>(signal.size()) / 16'000.0,
                real ? "real engine, generated cache-aware model" : "fake engine", percentile(finish_ms, 0.5),
                percentile(finish_ms, 0.9), percentile(finish_ms, 1.0), real ? "" : " (target under 40 ms)");
    // The staged library, the model and the speech are this run's alone.
    if (real) std::filesystem::remove_all(real_tessaro::scratch());
    return 0;
}
