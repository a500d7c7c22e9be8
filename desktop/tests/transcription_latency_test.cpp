// The per-take latency record: rounding and bounds, what the markers and the
// cloud reply add, the record's form, and a writer that never holds up a take.
#include "transcription/latency.h"

#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace transcription::latency;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The environment keeps pointers to the clock declared above it, so a Fixture has to stay where it
// was made: a copy would still point at the first one's clock. The last member is the place of the
// writer, null here, so these tests read their records from finish() alone.
struct Fixture {
    platform::runtime::ManualClock clock;
    TraceEnvironment environment{&clock, &clock.wall(), nullptr};

    // The trace takes its start from the clock at this call, so a test that wants time between
    // release and command advances the clock first.
    LatencyTrace cloud(std::optional<ReleaseMarker> release = std::nullopt) {
        return LatencyTrace(true, release, environment);
    }
};

// finish() is const and can be asked again, which lets a test look at one trace at several
// moments. value() throws when there is no record, so this is for reported takes.
LatencyRecord record_of(const LatencyTrace &trace) { return trace.finish("success").value(); }

// Each case is stored under a stage name of its own, so a refused value shows as a missing key and
// cannot be hidden by a neighbour's.
TEST(LatencyTrace, RoundsAndBoundsStageTimes) {
    Fixture f;
    const LatencyTrace trace = f.cloud();
    struct Case {
        double ms;
        std::optional<double> stored;
    };
    // One hour, 3,600,000 ms, is still accepted and anything above it is left out, as are negative
    // and non-finite times; nothing is clamped. Kept values are rounded to two decimals: 12.3456
    // becomes 12.35, 12.3449 becomes 12.34, and the half in 0.005 goes up to 0.01.
    const std::vector<Case> cases = {
        {3'600'000.0, 3'600'000.0}, {3'600'000.01, std::nullopt}, {-1.0, std::nullopt},
        {std::nan(""), std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt},
        {12.3456, 12.35},           {12.3449, 12.34},              {0.005, 0.01},
        {0.0, 0.0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) trace.record_ms("s" + std::to_string(i), cases[i].ms);
    const LatencyRecord record = record_of(trace);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto found = record.stages_ms.find("s" + std::to_string(i));
        // A missing stage becomes nullopt, so kept and refused values go through the same
        // comparison.
        const std::optional<double> stored =
            found == record.stages_ms.end() ? std::nullopt : std::optional(found->second);
        EXPECT_EQ(stored, cases[i].stored) << cases[i].ms;
    }

    // Lengths come in as sample counts at 16 samples a millisecond: 32,000 give 2,000 ms and 8
    // give 0.5 ms. Captured and uploaded audio are kept apart, so neither call disturbs the
    // other's field.
    trace.audio(32000, AudioKind::captured);
    trace.audio(8, AudioKind::uploaded);
    EXPECT_EQ(record_of(trace).audio_ms, 2000.0);
    EXPECT_EQ(record_of(trace).uploaded_audio_ms, 0.5);
}

// Time moves only by advance(), so the stages are exact. Counted from the release, the command
// starts at 50 ms, the transcription ends at 300, the text is there at 350 and the record is made
// at 400.
TEST(LatencyTrace, MarkersAndTimersGiveTheTakeStages) {
    Fixture f;
    const auto released = f.clock.now();
    // After the source come the capture stop, the intake stop and the release itself, as the
    // expected 30 ms and 10 ms below show. The two stops share a type, so swapping them would
    // compile.
    const ReleaseMarker release{"stop_command", released + 30ms, released + 10ms, released};
    // These 50 ms pass before the trace exists: they become release_to_command, and less the 30 ms
    // to the capture stop they leave 20 for capture_stop_to_command.
    f.clock.advance(50ms);
    const LatencyTrace trace = f.cloud(release);

    StartupMarker startup;
    startup.source = "native_shortcut";
    startup.pressed_at = released - 2s;
    // 12,345,600 ns are 12.3456 ms, which the record rounds to 12.35.
    startup.admitted_at = startup.pressed_at + 12345600ns;
    startup.capture_ready_at = startup.pressed_at + 80ms;
    // Stages measured before the trace began obey the same rules: 20.004 is stored as 20.0, and
    // 4,000,000 ms is over the hour and must be missing from the record.
    startup.stages = {{"capture_open", 20.004}, {"too_long", 4e6}};
    trace.startup(startup);
    {
        // The timer records its stage when it is destroyed, so the braces end the measurement at
        // 250 ms.
        StageTimer timer = trace.stage("transcription");
        f.clock.advance(250ms);
    }
    // Held to the end of the test on purpose: an unfinished timer already names the last stage but
    // has no time in the map yet.
    StageTimer cleanup = trace.stage("client_text_cleanup");
    f.clock.advance(50ms);
    trace.since_release("release_to_text");
    f.clock.advance(50ms);  // the cleanup timer is still running as the record is made

    const LatencyRecord record = record_of(trace);
    EXPECT_EQ(record.release_source, "stop_command");
    EXPECT_EQ(record.press_source, "native_shortcut");
    EXPECT_EQ(record.last_stage, "client_text_cleanup");
    // The whole map is compared, so a stage too many fails as well as a missing one. command_total
    // runs from the trace's start, 250 + 50 + 50 = 350; release_to_completion adds the 50 ms
    // before it.
    const std::map<std::string, double> expected = {
        {"capture_open", 20.0},
        {"capture_stop_to_command", 20.0},
        {"command_total", 350.0},
        {"press_to_capture_ready", 80.0},
        {"press_to_start_command", 12.35},
        {"release_to_capture_stop", 30.0},
        {"release_to_command", 50.0},
        {"release_to_completion", 400.0},
        {"release_to_intake_stop", 10.0},
        {"release_to_text", 350.0},
        {"transcription", 250.0},
    };
    EXPECT_EQ(record.stages_ms, expected);

    // Without a release: nothing release-based, and the sources stay unknown.
    const LatencyTrace plain = f.cloud();
    plain.since_release("release_to_text");
    plain.startup(std::nullopt);
    const LatencyRecord bare = record_of(plain);
    EXPECT_EQ(bare.release_source, "unavailable");
    EXPECT_EQ(bare.press_source, "unavailable");
    // command_total needs no marker, and it is zero because the clock has not moved since this
    // trace was made.
    EXPECT_EQ(bare.stages_ms, (std::map<std::string, double>{{"command_total", 0.0}}));

    const LatencyRecord streaming = record_of(LatencyTrace::streaming(std::nullopt, f.environment));
    EXPECT_EQ(streaming.event, "local_streaming_transcription_latency");
    EXPECT_EQ(streaming.endpoint, "local");
    EXPECT_EQ(streaming.model, "nemotron-streaming-en");
    EXPECT_FALSE(LatencyTrace(false, std::nullopt, f.environment).finish("success")) << "local takes are not reported";
}

TEST(LatencyTrace, ClassifiesTheUploadEndpoint) {
    Fixture f;
    struct Case {
        const char *url;
        const char *endpoint;
    };
    for (const Case &c : std::vector<Case>{{"http://localhost:8080/transcription/audio", "local"},
                                           {"http://127.0.0.1:1/x", "local"},
                                           {"http://localhost/transcription/audio", "remote"},
                                           {"http://127.0.0.1/x", "remote"},
                                           {"https://localhost:8443/x", "remote"},
                                           {"https://api.example.test/x", "remote"},
                                           {"http://localhost.example.test:80/x", "remote"}}) {
        const LatencyTrace trace = f.cloud();
        trace.upload(1234, c.url);
        const LatencyRecord record = record_of(trace);
        EXPECT_EQ(record.endpoint, c.endpoint) << c.url;
        EXPECT_EQ(record.wav_bytes, 1234u);
    }
}

TEST(LatencyTrace, ReadsTheCloudReplyHeaders) {
    Fixture f;
    const LatencyTrace trace = f.cloud();
    // Picks the stages that came from the server out of a fresh record, so command_total and the
    // pipeline's own stages do not disturb the comparisons.
    const auto api_stages = [&] {
        std::map<std::string, double> api;
        for (const auto &[name, ms] : record_of(trace).stages_ms)
            if (name.starts_with("api.")) api[name] = ms;
        return api;
    };

    // Header names match in either case. In the timing list 812.346 is rounded to 812.35,
    // provider_body's duration is found behind its description, and of two durations the last
    // counts. An unlisted name, a negative time and one that is no number are dropped without
    // spoiling the entries beside them.
    trace.response(200, Headers{
                            {"X-Quillory-Model", "whisper-v3-turbo"},
                            {"x-quillory-request-id", "67E55044-10B1-426F-9247-BB680E5FE0C8"},
                            {"Server-Timing", "api_total;dur=812.346, provider_body;desc=\"x\";dur=400, "
                                              "unlisted;dur=5, text_cleanup;dur=-1, pre_handler;dur=abc, "
                                              "file_validation;dur=1;dur=2"},
                        });
    LatencyRecord record = record_of(trace);
    EXPECT_EQ(record.http_status, 200);
    EXPECT_EQ(record.model, "whisper-v3-turbo");
    // The id was sent in capitals and is kept in lower case.
    EXPECT_EQ(record.api_request_ids, std::vector<std::string>{"67e55044-10b1-426f-9247-bb680e5fe0c8"});
    EXPECT_EQ(api_stages(), (std::map<std::string, double>{
                                {"api.api_total", 812.35}, {"api.file_validation", 2.0}, {"api.provider_body", 400.0}}));

    // The next reply: a model name with a blank appended, an id that is not a
    // UUID, no server timing; a stage of the pipeline's own stays.
    trace.record_ms("transcription", 9.0);
    // A reply replaces the status, the model and the api stages of the one before, even when it
    // brings nothing valid for them, while the request ids add up over the take.
    trace.response(500, Headers{{"x-quillory-model", "whisper-v3 "}, {"x-quillory-request-id", "not-a-uuid"}});
    record = record_of(trace);
    EXPECT_EQ(record.http_status, 500);
    EXPECT_EQ(record.model, std::nullopt);
    EXPECT_EQ(record.api_request_ids.size(), 1u);
    EXPECT_TRUE(api_stages().empty());
    EXPECT_EQ(record.stages_ms.at("transcription"), 9.0);

    // The first reply's id is still held, so two of these fit and the third is turned away: the
    // earliest ids stay, not the latest.
    for (const char *id : {"00000000-0000-4000-8000-000000000002", "00000000-0000-4000-8000-000000000003",
                           "00000000-0000-4000-8000-000000000004"}) {
        trace.response(200, Headers{{"x-quillory-request-id", id}, {"x-quillory-model", "whisper-v3\x01"}});
    }
    record = record_of(trace);
    EXPECT_EQ(record.api_request_ids.size(), 3u) << "a fourth id is not kept";
    EXPECT_EQ(record.api_request_ids.back(), "00000000-0000-4000-8000-000000000003");
    EXPECT_EQ(record.model, std::nullopt) << "a control character in the model header";

    // The entry at the end is well formed; it is the length of the header that makes the whole of
    // it ignored.
    trace.response(200, Headers{{"server-timing", std::string(4097, ' ') + "api_total;dur=1"}});
    EXPECT_TRUE(api_stages().empty()) << "over 4,096 bytes";
}

// Lines the writer logs, and a way to hold the writer inside its sink.
struct Sink {
    // Guards every field below, which the writer's thread and the test both touch.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // hold is the test's order to the writer, holding the writer's answer that it has arrived in
    // the sink.
    bool hold = false;
    bool holding = false;

    // The function keeps a pointer to this Sink, so the Sink must be declared before the Writer
    // and outlive it.
    Writer::Sink function() {
        return [this](const std::string &json) {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test can see holding and clear hold while the
            // writer stands here.
            changed.wait(lock, [&] { return !hold; });
            holding = false;
            lines.push_back(json);
            changed.notify_all();
        };
    }
    // Waits for the event itself; the bound only ends a broken test.
    bool wait_for(auto condition) {
        std::unique_lock lock(mutex);
        // The condition runs with the mutex held: it may read the fields but must not lock again.
        return changed.wait_for(lock, 30s, [&] { return condition(); });
    }
};

TEST(LatencyWriter, WritesOneRecordPerReportedTakeThroughTheLog) {
    test_support::LogCapture capture;
    std::mutex mutex;
    std::vector<std::string> logged;
    std::condition_variable arrived;
    // The observer refers to the locals above, so they have to outlive its registration. It takes
    // the mutex because the record may arrive on the writer's thread.
    const int observer = platform::log::add_observer([&](const platform::log::Record &r) {
        if (r.target != "quillory_latency") return;
        std::lock_guard lock(mutex);
        logged.push_back(r.message);
        arrived.notify_all();
    });
    {
        platform::runtime::ManualClock clock;
        // Declared before the traces and guards, which reach it through the environment and may
        // still report as they are destroyed.
        Writer writer;  // the real log sink
        const TraceEnvironment environment{&clock, &clock.wall(), &writer};
        {
            // A local take while the configured mode is local: no record.
            const LatencyTrace local(false, std::nullopt, environment);
            ReportGuard guard(local);
            local.record_ms("transcription", 5.0);
            guard.set_outcome("success");
        }
        const LatencyTrace cloud(true, std::nullopt, environment);
        ReportGuard guard(cloud);
        cloud.count_attempt();
        cloud.upload(64044, "https://api.example.test/transcription/audio");
        cloud.audio(32000, AudioKind::uploaded);
        {
            // The report goes out when this guard ends, with the outcome set here. The emptied one
            // lives on to the end of the outer block and must then stay silent.
            ReportGuard moved = std::move(guard);
            moved.set_outcome("error");
        }
        // Declared after the writer and so released before the writer's destructor runs. Held any
        // longer, it would block the observer while the destructor waits for that same line to be
        // logged.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] { return !logged.empty(); }));
    }  // the writer has logged everything queued before it is gone
    platform::log::remove_observer(observer);

    // The writer is gone and the observer removed, so the lines can be read without the mutex.
    ASSERT_EQ(logged.size(), 1u) << "one record: the local take wrote none, the moved guard reported once";
    // The ordered variant keeps the members as they stand in the text, which lets the next check
    // pin their order too.
    const auto json = nlohmann::ordered_json::parse(logged[0]);
    std::vector<std::string> members;
    for (const auto &item : json.items()) members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{
                           "schema_version", "event", "timestamp_utc", "trace_id", "outcome", "release_source",
                           "press_source", "last_stage", "endpoint", "app_version", "model", "attempts",
                           "http_status", "api_request_ids", "stages_ms", "audio_ms", "uploaded_audio_ms",
                           "wav_bytes"}));
    EXPECT_EQ(json["schema_version"], 1);
    EXPECT_EQ(json["event"], "cloud_transcription_latency");
    EXPECT_EQ(json["timestamp_utc"], "2023-11-14T22:13:20.000+00:00");
    EXPECT_EQ(json["trace_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(json["outcome"], "error");
    EXPECT_EQ(json["endpoint"], "remote");
    EXPECT_EQ(json["attempts"], 1);
    // What the take never learned is written as null and not left out, so the set of members stays
    // the same.
    EXPECT_TRUE(json["model"].is_null());
    EXPECT_TRUE(json["http_status"].is_null());
    EXPECT_TRUE(json["audio_ms"].is_null());
    EXPECT_EQ(json["uploaded_audio_ms"], 2000.0);
    EXPECT_EQ(json["wav_bytes"], 64044);
    EXPECT_EQ(json["stages_ms"], nlohmann::ordered_json({{"command_total", 0.0}}));
    EXPECT_EQ(logged[0].find('\n'), std::string::npos) << "one compact line";
}

TEST(LatencyWriter, AFullQueueDropsWithoutWaiting) {
    test_support::LogCapture capture;
    platform::runtime::ManualClock clock;
    Sink sink;
    // Set before the writer exists, so the very first record is already held.
    sink.hold = true;
    std::size_t dropped = 0;
    {
        Writer writer(Writer::CAPACITY, sink.function());
        const TraceEnvironment environment{&clock, &clock.wall(), &writer};
        // The first record is taken out of the queue and held in the sink, so
        // the queue's own 128 places are all that is left.
        { ReportGuard first(LatencyTrace(true, std::nullopt, environment)); }
        // Without this wait the first record might still occupy a place in the queue, and the
        // number of drops would depend on timing.
        ASSERT_TRUE(sink.wait_for([&] { return sink.holding; }));
        // 128 offers fill the queue and the last is refused. The sink is let go only after the
        // loop, so an offer that waited for room would hang here.
        for (int i = 0; i < 129; ++i) {
            if (!writer.offer(LatencyTrace(true, std::nullopt, environment).finish("success").value())) ++dropped;
        }
        {
            // Changed under the mutex, so the writer cannot check the old value and then sleep
            // through the notification.
            std::lock_guard lock(sink.mutex);
            sink.hold = false;
        }
        sink.changed.notify_all();
    }  // joins the writer after it logged what was queued
    EXPECT_EQ(dropped, 1u);
    // The one held in the sink and the 128 queued: a full queue loses the newcomer, nothing
    // already accepted.
    EXPECT_EQ(sink.lines.size(), 129u);
    std::lock_guard lock(capture.lock);
    EXPECT_EQ(std::ranges::count(capture.lines, "warn Cloud latency diagnostic queue full; sample dropped"), 1);
}

}  // namespace
