// Where the time of one dictation goes, from the key press to the delivered
// text: one JSON record per take under the log target "quillory_latency".
//
// The pipeline creates a `LatencyTrace` for a stopped take and hands copies
// to the engine, the cloud upload and the delivery; a `ReportGuard` queues
// the record when the pipeline is done with the take, whatever the result.
// The record carries timings, counts, statuses and identifiers, never any
// dictated text. Recording never slows the take: every operation holds the
// trace's lock for one update only, a writer thread serialises and logs the
// records, and a full queue drops a record instead of waiting. The writer
// thread starts with the first record and ends in the program's exit.
#pragma once

#include "commands/recording.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace transcription::latency {

using commands::recording::ReleaseMarker;
using commands::recording::StartupMarker;
using Instant = platform::runtime::MonotonicTime;

// One take's record, written with its members in this order.
struct LatencyRecord {
    std::string event = "cloud_transcription_latency";
    std::string timestamp_utc;
    std::string trace_id;
    std::string outcome = "abandoned";
    std::string release_source = "unavailable";
    std::string press_source = "unavailable";
    std::string last_stage = "processing";
    std::string endpoint = "unknown";
    std::string app_version;
    std::optional<std::string> model;
    std::uint32_t attempts = 0;
    std::optional<int> http_status;
    std::vector<std::string> api_request_ids;
    std::map<std::string, double> stages_ms;  // byte order of the names
    std::optional<double> audio_ms;
    std::optional<double> uploaded_audio_ms;
    std::optional<std::uint64_t> wav_bytes;
};

// Compact JSON, one line.
std::string to_json(const LatencyRecord &record);

// ms × 100 rounded half away from zero, ÷ 100.
double round_ms(double ms);

// The queue of finished records and the thread that logs them. Producers
// never wait: a record offered to a full queue is dropped with the warning
// "Cloud latency diagnostic queue full; sample dropped".
class Writer {
public:
    static constexpr std::size_t CAPACITY = 128;
    using Sink = std::function<void(const std::string &json)>;

    // Logs each record at info level under "quillory_latency".
    static void log_sink(const std::string &json);

    // Starts the writer thread; throws std::system_error when it cannot.
    explicit Writer(std::size_t capacity = CAPACITY, Sink sink = &Writer::log_sink);
    // Stops taking records and waits for the thread to log what is queued.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // False when the record was dropped.
    bool offer(LatencyRecord record);

private:
    std::optional<platform::runtime::BoundedSender<LatencyRecord>> sender_;
    std::thread thread_;
};

// Offers the record to `writer`, or to the process-wide writer (started on
// first use, ended by `shutdown`) when none is given; throws
// std::system_error when the process-wide writer cannot be started.
void enqueue(LatencyRecord record, Writer *writer = nullptr);

// Part of the program's exit: the process-wide writer logs what is queued
// and its thread ends; a record offered later is dropped with the warning of
// a full queue.
void shutdown();

// What a trace reads the time from and reports to; tests replace both.
struct TraceEnvironment {
    const platform::runtime::MonotonicClock *clock = &platform::runtime::system_monotonic_clock();
    const platform::runtime::WallClock *wall = &platform::runtime::system_wall_clock();
    Writer *writer = nullptr;  // the process-wide writer
};

enum class AudioKind { captured, uploaded };

class StageTimer;

// A shared handle: copies record into one record.
class LatencyTrace {
public:
    // `reportable`: whether this take writes a record at all (the pipeline
    // passes whether the configured mode is cloud). The release marker, when
    // the take has one, gives the release-based stages.
    LatencyTrace(bool reportable, const std::optional<ReleaseMarker> &release,
                 TraceEnvironment environment = {});
    // A take of the streaming engine: always reported.
    static LatencyTrace streaming(const std::optional<ReleaseMarker> &release, TraceEnvironment environment = {});

    // The press-side timings; nothing without a marker.
    void startup(const std::optional<StartupMarker> &marker) const;
    // Names the stage now running; the timer records it when it ends.
    StageTimer stage(std::string name) const;
    // Ignores values that are not finite, negative or above one hour.
    void record_ms(const std::string &name, double ms) const;
    // The time since the key release; nothing when the take has none.
    void since_release(const std::string &name) const;
    // At 16,000 samples a second.
    void audio(std::size_t samples, AudioKind kind) const;
    void upload(std::uint64_t wav_bytes, std::string_view endpoint_url) const;
    // Status, model, request id and the service's own stage timings of one
    // reply; header names are matched ignoring ASCII case.
    void response(int status, std::span<const std::pair<std::string, std::string>> headers) const;
    // One more upload attempt.
    void count_attempt() const;
    std::string id() const;

    // A copy of the record as it stands, with `outcome` and the closing
    // stages; none when the take is not reported.
    std::optional<LatencyRecord> finish(std::string outcome) const;

private:
    friend class StageTimer;
    friend class ReportGuard;
    struct State;
    explicit LatencyTrace(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Instant now() const;
    std::shared_ptr<State> state_;
};

// Records its stage with the time since it began when it ends: on
// destruction or at `finish`, once.
class StageTimer {
public:
    StageTimer(StageTimer &&other) noexcept;
    StageTimer &operator=(StageTimer &&) = delete;
    ~StageTimer() { finish(); }
    void finish();

private:
    friend class LatencyTrace;
    StageTimer(std::string name, LatencyTrace trace, Instant began)
        : name_(std::move(name)), trace_(std::move(trace)), began_(began) {}
    std::string name_;
    std::optional<LatencyTrace> trace_;
    Instant began_;
};

// Queues the take's record when destroyed, with the outcome last set.
class ReportGuard {
public:
    explicit ReportGuard(LatencyTrace trace, std::string outcome = "abandoned")
        : trace_(std::move(trace)), outcome_(std::move(outcome)) {}
    ReportGuard(ReportGuard &&other) noexcept : trace_(std::move(other.trace_)), outcome_(std::move(other.outcome_)) {
        other.trace_.reset();
    }
    ReportGuard &operator=(ReportGuard &&) = delete;
    ~ReportGuard();

    // "success", "empty", "cancelled" or "error".
    void set_outcome(std::string outcome) { outcome_ = std::move(outcome); }

private:
    std::optional<LatencyTrace> trace_;
    std::string outcome_;
};

}  // namespace transcription::latency
