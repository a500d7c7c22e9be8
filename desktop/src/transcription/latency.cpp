#include "transcription/latency.h"

#include "platform/log/log.h"
#include "platform/runtime/thread_group.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "platform/util/uuid.h"
#include "version.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>

namespace transcription::latency {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::transcription::latency";
constexpr std::string_view RECORD_TARGET = "quillory_latency";
constexpr double MAX_STAGE_MS = 3'600'000.0;
constexpr std::size_t MAX_REQUEST_IDS = 3;
constexpr std::size_t MAX_SERVER_TIMING_BYTES = 4096;
constexpr std::size_t MAX_SERVER_TIMING_ENTRIES = 32;

constexpr std::array<std::string_view, 4> KNOWN_MODELS = {
    "whisper-v3", "whisper-v3-turbo", "whisper-large-v3-turbo", "microsoft/mai-transcribe-2"};
constexpr std::array<std::string_view, 8> KNOWN_SERVER_TIMINGS = {
    "api_total",       "pre_handler",      "text_cleanup",     "provider_body",
    "provider_total",  "file_validation",  "provider_prepare", "provider_headers"};

// Elapsed milliseconds, rounded; 0 when `to` is before `from`.
double elapsed_ms(Instant from, Instant to) {
    if (to < from) return 0.0;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return round_ms(static_cast<double>(nanos) / 1e6);
}

bool is_printable(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The first value of a header that is printable; none otherwise.
std::optional<std::string_view> printable_header(std::span<const std::pair<std::string, std::string>> headers,
                                                 std::string_view name) {
    for (const auto &[key, value] : headers) {
        if (!platform::util::ascii_iequals(key, name)) continue;
        if (!is_printable(value)) return std::nullopt;
        return std::string_view(value);
    }
    return std::nullopt;
}

std::string_view trim_ascii(std::string_view text) { return platform::util::trim(text, " \t"); }

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool in_range(double ms) { return std::isfinite(ms) && ms >= 0.0 && ms <= MAX_STAGE_MS; }

// The duration of one known server-timing entry: its last usable "dur=".
std::optional<double> server_timing_duration(std::span<const std::string_view> parameters) {
    std::optional<double> duration;
    for (std::string_view raw : parameters) {
        const std::string_view parameter = trim_ascii(raw);
        if (!parameter.starts_with("dur=")) continue;
        const std::string_view number = parameter.substr(4);
        double value = 0.0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error != std::errc() || end != number.data() + number.size() || !in_range(value)) continue;
        duration = round_ms(value);
    }
    return duration;
}

}  // namespace

double round_ms(double ms) { return std::round(ms * 100.0) / 100.0; }

std::string to_json(const LatencyRecord &record) {
    nlohmann::ordered_json json;
    json["schema_version"] = 1;
    json["event"] = record.event;
    json["timestamp_utc"] = record.timestamp_utc;
    json["trace_id"] = record.trace_id;
    json["outcome"] = record.outcome;
    json["release_source"] = record.release_source;
    json["press_source"] = record.press_source;
    json["last_stage"] = record.last_stage;
    json["endpoint"] = record.endpoint;
    json["app_version"] = record.app_version;
    json["model"] = record.model ? nlohmann::ordered_json(*record.model) : nullptr;
    json["attempts"] = record.attempts;
    json["http_status"] = record.http_status ? nlohmann::ordered_json(*record.http_status) : nullptr;
    json["api_request_ids"] = record.api_request_ids;
    json["stages_ms"] = nlohmann::ordered_json::object();
    for (const auto &[name, ms] : record.stages_ms) json["stages_ms"][name] = ms;
    json["audio_ms"] = record.audio_ms ? nlohmann::ordered_json(*record.audio_ms) : nullptr;
    json["uploaded_audio_ms"] = record.uploaded_audio_ms ? nlohmann::ordered_json(*record.uploaded_audio_ms) : nullptr;
    json["wav_bytes"] = record.wav_bytes ? nlohmann::ordered_json(*record.wav_bytes) : nullptr;
    return json.dump();
}

// ---- the writer ----

void Writer::log_sink(const std::string &json) { platform::log::info(RECORD_TARGET, "{}", json); }

Writer::Writer(std::size_t capacity, Sink sink) {
    auto [sender, receiver] = platform::runtime::bounded_channel<LatencyRecord>(capacity);
    thread_ = platform::runtime::named_thread("latency-writer", [receiver = std::move(receiver),
                                                                 sink = std::move(sink)]() mutable {
        while (std::optional<LatencyRecord> record = receiver.recv_blocking()) {
            std::string json;
            try {
                json = to_json(*record);
            } catch (const nlohmann::json::exception &) {
                continue;  // a record that cannot be written is dropped silently
            }
            sink(json);
        }
    });
    sender_.emplace(std::move(sender));
}

Writer::~Writer() {
    sender_.reset();  // the thread drains the queue and ends
    if (thread_.joinable()) thread_.join();
}

bool Writer::offer(LatencyRecord record) {
    if (sender_->try_send(std::move(record)) == platform::runtime::TrySend::sent) return true;
    platform::log::warn(TARGET, "Cloud latency diagnostic queue full; sample dropped");
    return false;
}

namespace {

// The process-wide writer: started by the first record, ended by the exit
// sequence (after which records are dropped as from a full queue).
struct ProcessWriter {
    std::mutex mutex;
    std::unique_ptr<Writer> writer;  // under mutex
    bool shut_down = false;          // under mutex
};

ProcessWriter &process_writer() {
    static ProcessWriter process;
    return process;
}

}  // namespace

void enqueue(LatencyRecord record, Writer *writer) {
    if (writer != nullptr) {
        writer->offer(std::move(record));
        return;
    }
    ProcessWriter &process = process_writer();
    std::lock_guard lock(process.mutex);
    if (!process.writer && !process.shut_down) process.writer = std::make_unique<Writer>();
    if (!process.writer) {
        platform::log::warn(TARGET, "Cloud latency diagnostic queue full; sample dropped");
        return;
    }
    process.writer->offer(std::move(record));
}

void shutdown() {
    std::unique_ptr<Writer> ending;
    {
        ProcessWriter &process = process_writer();
        std::lock_guard lock(process.mutex);
        process.shut_down = true;
        ending = std::move(process.writer);
    }
    // Logs what is queued, then joins the thread (outside the lock: a take
    // ending meanwhile drops its record instead of waiting).
    ending.reset();
}

// ---- the trace ----

struct LatencyTrace::State {
    TraceEnvironment environment;
    Instant created;
    std::optional<Instant> released;
    bool reportable = false;
    std::mutex mutex;
    LatencyRecord record;  // guarded by mutex

    void store_ms(const std::string &name, double ms) {
        if (in_range(ms)) record.stages_ms[name] = round_ms(ms);
    }
};

LatencyTrace::LatencyTrace(bool reportable, const std::optional<ReleaseMarker> &release,
                           TraceEnvironment environment)
    : state_(std::make_shared<State>()) {
    State &state = *state_;
    state.environment = environment;
    state.created = environment.clock->now();
    state.reportable = reportable;
    LatencyRecord &record = state.record;
    record.trace_id = platform::util::new_uuid_v4_string();
    record.timestamp_utc = platform::util::rfc3339_utc(environment.wall->now(), platform::util::Fraction::millis);
    record.app_version = QUILLORY_VERSION;
    if (release) {
        const Instant released = release->released_at;
        state.released = released;
        record.release_source = release->source;
        if (release->intake_paused_at)
            record.stages_ms["release_to_intake_stop"] = elapsed_ms(released, *release->intake_paused_at);
        record.stages_ms["release_to_command"] = elapsed_ms(released, state.created);
        if (release->audio_closed_at) {
            record.stages_ms["release_to_capture_stop"] = elapsed_ms(released, *release->audio_closed_at);
            record.stages_ms["capture_stop_to_command"] = elapsed_ms(*release->audio_closed_at, state.created);
        }
    }
}

LatencyTrace LatencyTrace::streaming(const std::optional<ReleaseMarker> &release, TraceEnvironment environment) {
    LatencyTrace trace(true, release, environment);
    LatencyRecord &record = trace.state_->record;
    record.event = "local_streaming_transcription_latency";
    record.endpoint = "local";
    record.model = "nemotron-streaming-en";
    return trace;
}

Instant LatencyTrace::now() const { return state_->environment.clock->now(); }

void LatencyTrace::startup(const std::optional<StartupMarker> &marker) const {
    if (!marker) return;
    std::lock_guard lock(state_->mutex);
    state_->record.press_source = marker->source;
    state_->store_ms("press_to_start_command", elapsed_ms(marker->pressed_at, marker->admitted_at));
    if (marker->capture_ready_at)
        state_->store_ms("press_to_capture_ready", elapsed_ms(marker->pressed_at, *marker->capture_ready_at));
    for (const auto &[name, ms] : marker->stages) state_->store_ms(name, ms);
}

StageTimer LatencyTrace::stage(std::string name) const {
    {
        std::lock_guard lock(state_->mutex);
        state_->record.last_stage = name;
    }
    return StageTimer(std::move(name), *this, now());
}

void LatencyTrace::record_ms(const std::string &name, double ms) const {
    std::lock_guard lock(state_->mutex);
    state_->store_ms(name, ms);
}

void LatencyTrace::since_release(const std::string &name) const {
    if (!state_->released) return;
    record_ms(name, elapsed_ms(*state_->released, now()));
}

void LatencyTrace::audio(std::size_t samples, AudioKind kind) const {
    const double ms = static_cast<double>(samples) / 16.0;
    std::lock_guard lock(state_->mutex);
    (kind == AudioKind::captured ? state_->record.audio_ms : state_->record.uploaded_audio_ms) = ms;
}

void LatencyTrace::upload(std::uint64_t wav_bytes, std::string_view endpoint_url) const {
    const bool local = endpoint_url.starts_with("http://localhost:") || endpoint_url.starts_with("http://127.0.0.1:");
    std::lock_guard lock(state_->mutex);
    state_->record.wav_bytes = wav_bytes;
    state_->record.endpoint = local ? "local" : "remote";
}

void LatencyTrace::response(int status, std::span<const std::pair<std::string, std::string>> headers) const {
    std::optional<std::string> model;
    if (auto value = printable_header(headers, "x-quillory-model");
        value && std::ranges::find(KNOWN_MODELS, *value) != KNOWN_MODELS.end()) {
        model = std::string(*value);
    }
    std::optional<std::string> request_id;
    if (auto value = printable_header(headers, "x-quillory-request-id"); value && value->size() == 36) {
        if (auto uuid = platform::util::Uuid::parse(*value)) request_id = uuid->to_string();
    }
    std::map<std::string, double> server_timings;
    if (auto value = printable_header(headers, "server-timing"); value && value->size() <= MAX_SERVER_TIMING_BYTES) {
        std::vector<std::string_view> entries = split(*value, ',');
        entries.resize(std::min(entries.size(), MAX_SERVER_TIMING_ENTRIES));
        for (std::string_view entry : entries) {
            const std::vector<std::string_view> pieces = split(trim_ascii(entry), ';');
            const std::string_view name = trim_ascii(pieces.front());
            if (std::ranges::find(KNOWN_SERVER_TIMINGS, name) == KNOWN_SERVER_TIMINGS.end()) continue;
            if (auto ms = server_timing_duration(std::span(pieces).subspan(1)))
                server_timings["api." + std::string(name)] = *ms;
        }
    }

    std::lock_guard lock(state_->mutex);
    LatencyRecord &record = state_->record;
    record.http_status = status;
    record.model = std::move(model);
    // Each reply replaces the server timings of an earlier attempt.
    std::erase_if(record.stages_ms, [](const auto &entry) { return entry.first.starts_with("api."); });
    record.stages_ms.merge(server_timings);
    if (request_id && record.api_request_ids.size() < MAX_REQUEST_IDS)
        record.api_request_ids.push_back(std::move(*request_id));
}

void LatencyTrace::count_attempt() const {
    std::lock_guard lock(state_->mutex);
    ++state_->record.attempts;
}

std::string LatencyTrace::id() const {
    std::lock_guard lock(state_->mutex);
    return state_->record.trace_id;
}

std::optional<LatencyRecord> LatencyTrace::finish(std::string outcome) const {
    if (!state_->reportable) return std::nullopt;
    const Instant now = this->now();
    std::lock_guard lock(state_->mutex);
    LatencyRecord record = state_->record;
    record.outcome = std::move(outcome);
    record.stages_ms["command_total"] = elapsed_ms(state_->created, now);
    if (state_->released) record.stages_ms["release_to_completion"] = elapsed_ms(*state_->released, now);
    return record;
}

// ---- guards ----

StageTimer::StageTimer(StageTimer &&other) noexcept
    : name_(std::move(other.name_)), trace_(std::move(other.trace_)), began_(other.began_) {
    other.trace_.reset();
}

void StageTimer::finish() {
    if (!trace_) return;
    trace_->record_ms(name_, elapsed_ms(began_, trace_->now()));
    trace_.reset();
}

ReportGuard::~ReportGuard() {
    if (!trace_) return;
    // The lock is released before queueing: a full queue never holds up
    // another part of the take that records into the same trace.
    std::optional<LatencyRecord> record = trace_->finish(std::move(outcome_));
    if (!record) return;
    Writer *writer = trace_->state_->environment.writer;
    try {
        enqueue(std::move(*record), writer);
    } catch (const std::system_error &) {
        // No writer thread could be started: the take goes on without its record.
        platform::log::warn(TARGET, "Cloud latency diagnostic queue full; sample dropped");
    }
}

}  // namespace transcription::latency
