// The crash-reporting client: one process-wide client with one current
// scope (tags, extras, level, user, fingerprint, contexts and a bounded ring
// of recent breadcrumbs), message and event capture, temporary scopes for a
// single capture, and performance transactions. Finished reports are packed
// into envelopes and handed to the transport the configured factory made.
//
// Until `init` is called, and after its guard is gone, every operation does
// nothing: breadcrumbs and events are dropped, transactions are never sent.
//
//   auto guard = platform::crash::init(options);
//   platform::crash::with_scope([](Scope &s) { s.set_tag("command", "logout"); },
//                               [] { platform::crash::capture_message("logout: failed", Level::error); });
#pragma once

#include "platform/crash/envelope.h"
#include "platform/crash/records.h"
#include "platform/crash/transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crash {

// What a traces sampler is told about a transaction being started.
struct TransactionContext {
    std::string name;
    std::string op;
};

struct Options {
    std::optional<std::string> dsn;
    std::optional<std::string> release;      // "quillory@4.1.21"
    std::optional<std::string> environment;  // "production"
    std::size_t max_breadcrumbs = 100;
    // Message events carry the stack of the thread that reported them.
    bool attach_stacktrace = false;
    // Share of transactions that are sent, from 0 (none) to 1 (all).
    double traces_sample_rate = 0.0;
    // Answers the sample rate of each new transaction; when set it takes the
    // place of `traces_sample_rate`.
    std::function<double(const TransactionContext &)> traces_sampler;
    // Runs on every new breadcrumb; nothing discards it.
    std::function<std::optional<Breadcrumb>(Breadcrumb)> before_breadcrumb;
    // Runs on every event before it is packed; nothing drops it.
    std::function<std::optional<Event>(Event)> before_send;
    std::shared_ptr<TransportFactory> transport_factory;
    // The wall clock of report times; the system clock when unset.
    std::function<WallTime()> wall_clock;
    std::chrono::milliseconds shutdown_timeout{2000};
    // One release-health session per run (needs a release): it starts with
    // the client, counts the error events, ends "crashed" with an unhandled
    // exception, "exited" when the guard ends it and "abnormal" when the
    // process leaves through exit() with the client still running. Its
    // updates ride along with the next event, or go out on their own at a
    // flush and at the end.
    bool auto_session_tracking = false;
    // Reports an exception that escapes to std::terminate as an unhandled,
    // fatal event and flushes before the process aborts.
    bool report_uncaught_exceptions = true;
};

class Scope {
public:
    explicit Scope(std::size_t max_breadcrumbs = 100) : max_breadcrumbs_(max_breadcrumbs) {}

    void set_tag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
    void remove_tag(const std::string &key) { tags_.erase(key); }
    void set_extra(const std::string &key, Json value) { extra_[key] = std::move(value); }
    void set_level(std::optional<Level> level) { level_ = level; }
    void set_user(std::optional<User> user) { user_ = std::move(user); }
    void set_fingerprint(std::optional<std::vector<std::string>> fingerprint) { fingerprint_ = std::move(fingerprint); }
    void set_context(const std::string &key, Json value) { contexts_[key] = std::move(value); }
    // Keeps the newest `max_breadcrumbs`.
    void add_breadcrumb(Breadcrumb breadcrumb);
    void clear_breadcrumbs() { breadcrumbs_.clear(); }

    const Tags &tags() const { return tags_; }
    const Json &extra() const { return extra_; }
    std::optional<Level> level() const { return level_; }
    const std::optional<User> &user() const { return user_; }
    const std::deque<Breadcrumb> &breadcrumbs() const { return breadcrumbs_; }

    // Fills what the event does not carry itself; the scope's level, when set,
    // replaces the event's; the scope's breadcrumbs follow the event's own.
    void apply_to(Event &event) const;

private:
    std::size_t max_breadcrumbs_;
    Tags tags_;
    Json extra_ = Json::object();
    Json contexts_ = Json::object();
    std::optional<Level> level_;
    std::optional<User> user_;
    std::optional<std::vector<std::string>> fingerprint_;
    std::deque<Breadcrumb> breadcrumbs_;
};

struct ClientState;

// Keeps the client running; its end flushes and shuts the transport down and
// stops crash reporting.
class [[nodiscard]] ClientGuard {
public:
    ClientGuard() = default;
    explicit ClientGuard(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
    ClientGuard(ClientGuard &&other) noexcept = default;
    ClientGuard &operator=(ClientGuard &&other) noexcept;
    ClientGuard(const ClientGuard &) = delete;
    ClientGuard &operator=(const ClientGuard &) = delete;
    ~ClientGuard();

private:
    void close();
    std::shared_ptr<ClientState> state_;
};

// Starts crash reporting with a fresh scope, replacing a client already running.
ClientGuard init(Options options);
bool is_enabled();
// The client's wall clock (the system clock while none runs).
WallTime now();

// Runs the breadcrumb hook and adds what it returns to the current scope.
void add_breadcrumb(Breadcrumb breadcrumb);
// Changes the current scope (the temporary one inside `with_scope`).
void configure_scope(const std::function<void(Scope &)> &configure);
// Runs `configure` on a copy of the current scope and `body` with that copy as
// the calling thread's current scope; the copy is then discarded. Neither
// runs while crash reporting is not started.
void with_scope(const std::function<void(Scope &)> &configure, const std::function<void()> &body);

// Both answer the id of the event handed to the transport, or nothing when it
// was dropped (not started, or the before-send hook refused it).
std::optional<std::string> capture_message(std::string_view message, Level level);
std::optional<std::string> capture_event(Event event);

// Takes an envelope another client made (the page's): each event passes
// the before-send hook and counts for the session like a captured one;
// the envelope then goes to the transport, which decides what leaves.
void capture_envelope(Envelope envelope);

// Also sends the session's pending update.
bool flush(std::chrono::milliseconds timeout);

// Ends the running session with "exited", "crashed" or "abnormal" and sends
// its last update; later events no longer change it. Nothing when no
// session runs.
void end_session(std::string_view status);
// Forgets the running session without sending anything more of it, for a
// run that turns out not to be one of its own.
void discard_session();
// The running session's current state, for tests; nothing when none runs.
std::optional<SessionUpdate> current_session();

// A performance transaction being measured. Not attached to any scope.
class ActiveTransaction {
public:
    ActiveTransaction() = default;

    void set_tag(std::string key, std::string value);
    void set_status(std::string status);  // the service's span status texts
    void finish();
    void finish_at(WallTime end);

    const Transaction &record() const { return record_; }
    bool is_sampled() const { return sampled_; }
    bool is_finished() const { return finished_; }

private:
    friend ActiveTransaction start_transaction(std::string name, std::string op);
    Transaction record_;
    bool sampled_ = false;
    bool finished_ = false;
};

// Starts a transaction with a new random trace id at the current wall time.
// Whether its end is sent is decided now, by the traces sampler or else the
// trace sample rate.
ActiveTransaction start_transaction(std::string name, std::string op);

// The client's standard conversions of a log record, for a logger that feeds
// crash reporting.
struct LogRecord {
    Level level = Level::info;
    std::string target;
    std::string message;
    std::optional<std::uint32_t> line;
};
Breadcrumb breadcrumb_from_log(const LogRecord &record);
Event event_from_log(const LogRecord &record);

}  // namespace platform::crash
