// analytics::capture on the calling thread, with room in the queue and with
// the queue full. A loopback capture endpoint that never answers holds the
// sender on its first request, so nothing drains the queue behind it; the
// rate window's clock is moved on between batches (outside the timing) so
// every timed capture reaches the queue. Goal: under 50 µs per call in both.
#include <benchmark/benchmark.h>

#include "benchmark_main.h"
#include "analytics/analytics.h"
#include "application/http.h"
#include "storage/config_state.h"
#include "support/fake_server.h"

#include <chrono>
#include <cstdlib>
#include <memory>

namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr int BATCH = 100;  // below both the rate limit and the queue's size

struct Rig {
    test_support::FakeServer endpoint;
    rt::ManualClock window_clock;
    std::shared_ptr<storage::ConfigState> config;
    std::shared_ptr<analytics::Analytics> analytics;

    Rig() {
        test_support::Reply never;
        never.delay = 1h;  // ended by stop()
        endpoint.script("POST", "/i/v0/e/", never);
        storage::config::Config settings = storage::config::Config::defaults();
        settings.analytics.enabled = true;
        settings.analytics.installation_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        config = std::make_shared<storage::ConfigState>(settings);
        restart();
    }

    ~Rig() {
        stop();
        endpoint.stop();
    }

    // A fresh Analytics with an empty queue, its sender parked on the
    // unanswered "app_launched".
    void restart() {
        stop();
        analytics::Settings settings;
        settings.base_url = endpoint.base_url();
        settings.project_key = "phc_Bench000000000000000000000000000000000000000";
        settings.clock = &window_clock;
        analytics = analytics::Analytics::start(config, settings);
        if (!analytics) std::abort();
        window_clock.advance(60s);
    }

    void stop() {
        if (!analytics) return;
        auto sender = analytics->sender();
        analytics.reset();
        (void)sender.join_blocking();
    }

    void capture() { analytics->capture("screen_viewed", "dictionary", true, false, 0); }
};

Rig &rig() {
    // The request's own time-out runs on a clock that never moves, so the
    // first request stays in flight for the whole run.
    static rt::ManualClock request_clock;
    static Rig *made = [] {
        application::http::testing::set_clock(&request_clock);
        return new Rig();
    }();
    return *made;
}

void BM_CaptureWithRoom(benchmark::State &state) {
    Rig &r = rig();
    r.restart();
    int in_batch = 0;
    for (auto _ : state) {
        r.capture();
        if (++in_batch == BATCH) {
            state.PauseTiming();
            r.restart();
            in_batch = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_CaptureWithRoom)->Unit(benchmark::kMicrosecond);

void BM_CaptureQueueFull(benchmark::State &state) {
    Rig &r = rig();
    r.restart();
    for (std::size_t i = 0; i < analytics::QUEUE_CAPACITY; ++i) {
        if (i % BATCH == 0) r.window_clock.advance(60s);
        r.capture();
    }
    r.window_clock.advance(60s);
    int in_batch = 0;
    for (auto _ : state) {
        r.capture();
        if (++in_batch == BATCH) {
            state.PauseTiming();
            r.window_clock.advance(60s);
            in_batch = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_CaptureQueueFull)->Unit(benchmark::kMicrosecond);

}  // namespace

QUILLORY_BENCHMARK_MAIN(
        "analytics::capture on the calling thread, with room in the queue and with the queue full, against\n"
        "a loopback capture endpoint that never answers.")
