// The cloud take's preparation and transfer: WAV encoding of a 120 s take
// (3.84 MB), and one upload of that WAV to a loopback HTTPS fake of the
// service: form built, sent, reply read, over the TLS connection the
// engine's client keeps open between takes. Targets: under 5 ms and under
// 50 ms.
#include <benchmark/benchmark.h>

#include "benchmark_main.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "support/fake_server.h"
#include "support/test_certificate.h"
#include "transcription/groq.h"
#include "transcription/wav.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t RATE = 16000;

// The tone is muted for one second in three, so the take holds silence as well as sound. i / RATE
// is the whole second a sample falls in, so seconds 0, 3, 6 and so on are zero; in a 120 s take
// that is 40 silent seconds.
std::vector<float> take_of_seconds(std::size_t seconds) {
    std::vector<float> samples(seconds * RATE);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f) * static_cast<float>((i / RATE) % 3 != 0);
    return samples;
}

void BM_EncodeWav120s(benchmark::State &state) {
    const auto samples = take_of_seconds(120);
    for (auto _ : state) {
        auto wav = transcription::wav::encode_pcm_to_wav(samples, RATE);
        benchmark::DoNotOptimize(wav->data());
    }
    // Two bytes are counted per sample, the payload without the WAV header: 120 * 16000 * 2 =
    // 3,840,000 per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(samples.size() * 2));
}
BENCHMARK(BM_EncodeWav120s)->Unit(benchmark::kMillisecond);

void BM_UploadWav120sLoopback(benchmark::State &state) {
    // The extra authority is registered before the client is made and before any connection opens.
    platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
    test_support::FakeServer server(true);
    server.script("POST", "/transcription/audio", test_support::Reply::json(R"({"text":"hello","duration_ms":12})"));
    auto client = transcription::groq::cloud_http_client();
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    // Encoded once outside the loop, so its cost stays out of the upload figure.
    const std::string wav = *transcription::wav::encode_pcm_to_wav(take_of_seconds(120), RATE);
    const std::string endpoint = server.base_url() + "/transcription/audio";
    auto &runtime = platform::runtime::process_runtime();
    for (auto _ : state) {
        // The lambda captures nothing, because a coroutine's captures live in the closure and not
        // in its frame. The url and the audio are copied into the frame, so each timed iteration
        // includes a copy of the whole WAV; the client is held by reference and outlives the call
        // because block_on waits for it.
        auto upload = [](const platform::http::Client &c, std::string url, std::string audio) -> asio::awaitable<bool> {
            // Named arguments: g++ 12 mishandles temporaries in an awaited call.
            std::string token = "bench-token";
            std::optional<std::string> language = "en";
            std::optional<std::string> provider = "mai";
            std::vector<std::string> keywords{"Quillory"};
            auto sending = transcription::groq::upload_with_keywords(
                c, std::move(url), std::move(token), std::move(audio), std::move(language), std::move(provider),
                std::string(), transcription::groq::UPLOAD_TIMEOUT, std::nullopt, std::move(keywords));
            // An asio awaitable starts only when awaited and can be awaited once, hence the move.
            auto reply = co_await std::move(sending);
            co_return reply.has_value();
        };
        auto ok = platform::runtime::block_on(runtime, upload(*client, endpoint, wav));
        if (!ok || !*ok) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wav.size()));
    server.stop();
}
// Wall time is used because the calling thread's CPU time would leave out the waiting.
BENCHMARK(BM_UploadWav120sLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUILLORY_BENCHMARK_MAIN(
        "WAV encoding of a 120 s take and one upload of it to a loopback HTTPS fake of the cloud "
        "service.")
