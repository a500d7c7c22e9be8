/*
 * Keeps one process-wide client and scope and turns messages, exceptions and finished transactions
 * into envelopes for the client's transport. init publishes the client, and captures take a shared
 * pointer to it first, doing nothing without one. capture_event fills in defaults, merges the
 * scope, runs the before_send hook, counts the event for the session and sends event and session
 * update together. Closing the guard, or leaving through exit(), withdraws the client, ends its
 * session and drains the transport. Client pointer, process scope and session each have their own
 * mutex, released before the transport is called.
 */
#include "platform/crash/client.h"

#include "platform/crash/ids.h"
#include "platform/util/uuid.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>
#include <exception>
#include <mutex>
#include <utility>

namespace platform::crash {

// The run's release-health session and whether its latest state still has
// to be sent.
struct SessionState {
    SessionUpdate update;
    // Set by each change to the update and cleared by take_pending_update, so an unchanged session
    // is not sent twice.
    bool dirty = false;
    // Once set, finish_session and note_event leave the session alone.
    bool ended = false;
};

// Shared by the guard, running_client and captures in progress. Options and transport are filled
// in before init publishes the state and stay as they are, so they are read without a lock; the
// session needs session_mutex.
struct ClientState {
    Options options;
    std::shared_ptr<Transport> transport;
    std::mutex session_mutex;
    std::optional<SessionState> session;
};

namespace {

// The running client and the process-wide scope. The client pointer is
// swapped whole, so a capture that took it keeps a consistent view even
// while another thread starts or stops crash reporting.
std::mutex client_mutex;
std::shared_ptr<ClientState> running_client;

std::mutex scope_mutex;
Scope process_scope;

// The temporary scopes of `with_scope`, innermost last, per thread.
thread_local std::vector<Scope *> temporary_scopes;

std::shared_ptr<ClientState> client() {
    std::lock_guard lock(client_mutex);
    return running_client;
}

// Accepts null, so callers can ask for the time while no client runs.
WallTime client_now(const ClientState *state) {
    if (state && state->options.wall_clock) return state->options.wall_clock();
    return std::chrono::system_clock::now();
}

// Temporary scopes belong to the calling thread and need no lock. Returning a copy lets the caller
// merge it into an event without holding scope_mutex.
Scope current_scope_copy() {
    if (!temporary_scopes.empty()) return *temporary_scopes.back();
    std::lock_guard lock(scope_mutex);
    return process_scope;
}

double seconds_between(WallTime from, WallTime to) {
    return std::chrono::duration<double>(to - from).count();
}

// The caller holds session_mutex. The first ending wins: a session that ended as crashed stays
// crashed when the guard later closes it as exited.
void finish_session(SessionState &session, std::string_view status, WallTime now) {
    if (session.ended) return;
    session.ended = true;
    session.dirty = true;
    session.update.status = std::string(status);
    session.update.timestamp = now;
    session.update.duration = seconds_between(session.update.started, now);
}

// The pending update, once: later updates are no longer the first.
std::optional<SessionUpdate> take_pending_update(SessionState &session) {
    if (!session.dirty) return std::nullopt;
    session.dirty = false;
    // Copied before init is cleared, so the first update handed out has init true and the next
    // ones false. The update counts as delivered from here on, whatever the transport does with
    // it.
    SessionUpdate pending = session.update;
    session.update.init = false;
    return pending;
}

// Error and fatal events and events with exceptions count as errors of the
// session; an exception nobody handled ends it as crashed when it is the
// program's own (`may_crash`): the page's unhandled errors do not end the run.
void note_event(SessionState &session, const Event &event, WallTime now, bool may_crash) {
    if (session.ended) return;
    bool error = event.level == Level::error || event.level == Level::fatal;
    bool crashed = false;
    for (const Exception &exception : event.exceptions) {
        error = true;
        if (exception.mechanism && exception.mechanism->handled == false) crashed = true;
    }
    if (!error) return;
    // One per event, however many exceptions it carries: a warning with two exceptions adds 1, a
    // warning with none has already returned.
    session.update.errors += 1;
    session.update.timestamp = now;
    session.dirty = true;
    // Has to follow the counting, since an ended session accepts no more errors.
    if (crashed && may_crash) finish_session(session, "crashed", now);
}

void send_pending_session(ClientState &state) {
    std::optional<SessionUpdate> pending;
    {
        std::lock_guard lock(state.session_mutex);
        if (state.session) pending = take_pending_update(*state.session);
    }
    if (!pending || !state.transport) return;
    Envelope envelope;
    envelope.add_item(std::move(*pending));
    state.transport->send_envelope(std::move(envelope));
}

void end_session_of(ClientState &state, std::string_view status) {
    {
        std::lock_guard lock(state.session_mutex);
        if (!state.session) return;
        // The wall clock hook runs under session_mutex here, so it must not call functions that
        // lock the session.
        finish_session(*state.session, status, client_now(&state));
    }
    send_pending_session(state);
}

// Takes the client out of service, ends its session with `status` and gives
// what is queued its last chance to go out.
void close_state(const std::shared_ptr<ClientState> &state, std::string_view status) {
    {
        std::lock_guard lock(client_mutex);
        // After a second init the older guard still closes its own state; the comparison keeps it
        // from switching off the newer client.
        if (running_client == state) running_client.reset();
    }
    // Ending the session before the flush puts its last update among what the flush waits for.
    end_session_of(*state, status);
    if (state->transport) {
        // Flush and shutdown each get the whole timeout, so with the default of 2000 ms the two
        // together may take 4000 ms.
        state->transport->flush(state->options.shutdown_timeout);
        state->transport->shutdown(state->options.shutdown_timeout);
    }
}

// A run that leaves through exit() never ends its guard: the client closes
// here, its session ending as abnormal.
void end_session_at_exit() {
    if (auto state = client()) close_state(state, "abnormal");
}

// Returns the name unchanged when it cannot be demangled. For example, "St13runtime_error" becomes
// "std::runtime_error". The demangled buffer comes from malloc, so it is copied and then freed.
std::string demangle(const char *name) {
    int status = 0;
    char *demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && demangled ? demangled : name;
    std::free(demangled);
    return text;
}

// Works while an exception is being handled, as in the terminate handler; without a known type the
// answer is "unknown".
std::string current_exception_type() {
    const std::type_info *type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : "unknown";
}

// Rethrows the exception to sort it by type. The pointer must not be null, which the caller
// checks.
std::string exception_message(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (const std::string &text) {
        return text;
    } catch (const char *text) {
        return text ? text : "";
    } catch (...) {
        return "non-string panic payload";
    }
}

// The calling thread's stack as the service's thread record, outermost
// frame first, without the client's own frames. Function names are those
// the dynamic symbol table knows; addresses are always there.
Json current_thread(int skip) {
    constexpr int MAX_FRAMES = 64;
    void *addresses[MAX_FRAMES];
    const int count = ::backtrace(addresses, MAX_FRAMES);
    Json frames = Json::array();
    // backtrace lists the innermost frame first, so walking down reverses the order and stopping
    // at skip drops the innermost ones. With count 10 and skip 2, frames 9 to 2 are kept. A stack
    // deeper than 64 loses its outermost frames.
    for (int i = count - 1; i >= skip; --i) {
        char address[24];
        std::snprintf(address, sizeof address, "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(addresses[i])));
        Json frame = {{"instruction_addr", address}};
        Dl_info info{};
        // dladdr can find the library without a matching symbol, so the name is checked
        // separately.
        if (::dladdr(addresses[i], &info) != 0 && info.dli_sname) frame["function"] = demangle(info.dli_sname);
        frames.push_back(std::move(frame));
    }
    Json thread = {{"id", static_cast<std::int64_t>(::gettid())},
                   {"current", true},
                   {"crashed", false},
                   {"stacktrace", {{"frames", std::move(frames)}}}};
    return Json{{"values", Json::array({std::move(thread)})}};
}

// Stored once per process. Saving it again on a second init would make report_uncaught_exception
// its own predecessor, and the chain would call itself without end.
std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> terminating{false};

// An exception nobody caught is this program's crash: it is reported as an
// unhandled, fatal event (which ends the session as crashed) and flushed
// before the process aborts.
[[noreturn]] void report_uncaught_exception() {
    // Lets the first caller alone report; a terminate raised meanwhile, even by the reporting
    // itself, goes straight to the previous handler.
    if (!terminating.exchange(true)) {
        try {
            const std::exception_ptr error = std::current_exception();
            auto state = client();
            // std::terminate can also be called with no exception in flight, and the handler stays
            // installed after the client has closed; neither case reports anything.
            if (error && state) {
                Exception exception;
                exception.type = current_exception_type();
                exception.value = exception_message(error);
                // The false marks the exception as unhandled, which is what makes note_event end
                // the session as crashed.
                exception.mechanism = Mechanism{"panic", false};
                Event event;
                event.level = Level::fatal;
                event.exceptions.push_back(std::move(exception));
                capture_event(std::move(event));
                flush(state->options.shutdown_timeout);
            }
        } catch (...) {
            // Reporting must never keep the process from ending.
        }
    }
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

void Scope::add_breadcrumb(Breadcrumb breadcrumb) {
    // With a limit of 0 the loop below would try to pop from an empty deque, since 0 >= 0 holds.
    if (max_breadcrumbs_ == 0) return;
    while (breadcrumbs_.size() >= max_breadcrumbs_) breadcrumbs_.pop_front();
    breadcrumbs_.push_back(std::move(breadcrumb));
}

// The event's own values win over the scope's. An event tagged command=login under a scope with
// command=logout and os=linux ends up with command=login and os=linux.
void Scope::apply_to(Event &event) const {
    for (const auto &[key, value] : tags_) event.tags.try_emplace(key, value);
    // Looking up keys needs a JSON object, so any other value is replaced by an empty one.
    if (!event.extra.is_object()) event.extra = Json::object();
    for (const auto &[key, value] : extra_.items())
        if (!event.extra.contains(key)) event.extra[key] = value;
    if (!event.contexts.is_object()) event.contexts = Json::object();
    for (const auto &[key, value] : contexts_.items())
        if (!event.contexts.contains(key)) event.contexts[key] = value;
    if (level_) event.level = *level_;
    if (!event.user && user_) event.user = user_;
    if (!event.fingerprint && fingerprint_) event.fingerprint = fingerprint_;
    event.breadcrumbs.insert(event.breadcrumbs.end(), breadcrumbs_.begin(), breadcrumbs_.end());
}

ClientGuard &ClientGuard::operator=(ClientGuard &&other) noexcept {
    if (this != &other) {
        // Ends the client this guard held before taking over the other. In guard = init(options)
        // the new client is already published by then, and close_state leaves it running.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ClientGuard::~ClientGuard() { close(); }

void ClientGuard::close() {
    // Empty for a default-constructed or moved-from guard, which has nothing to end.
    if (!state_) return;
    close_state(state_, "exited");
    state_.reset();
}

ClientGuard init(Options options) {
    auto state = std::make_shared<ClientState>();
    state->options = std::move(options);
    if (state->options.transport_factory)
        state->transport = state->options.transport_factory->create_transport(state->options);
    // A missing or empty release means no session, even with tracking switched on.
    if (state->options.auto_session_tracking && state->options.release && !state->options.release->empty()) {
        SessionState session;
        session.update.sid = platform::util::Uuid::new_v4().to_string();
        session.update.init = true;
        session.update.started = client_now(state.get());
        session.update.timestamp = session.update.started;
        session.update.release = *state->options.release;
        session.update.environment = state->options.environment;
        // Pending from the start, so a run without errors still announces its session at the next
        // event, flush or close.
        session.dirty = true;
        state->session = std::move(session);
        static std::once_flag exit_hook;
        // Registered once per process, however often init runs; the hook looks up whichever client
        // is running at exit.
        std::call_once(exit_hook, [] { std::atexit(end_session_at_exit); });
    }
    if (state->options.report_uncaught_exceptions) {
        static std::once_flag terminate_hook;
        std::call_once(terminate_hook, [] { previous_terminate = std::set_terminate(report_uncaught_exception); });
    }
    {
        std::lock_guard lock(scope_mutex);
        process_scope = Scope(state->options.max_breadcrumbs);
    }
    // Published last, so other threads find a complete client and a fresh scope. The replaced
    // client is not closed here; that remains its guard's task.
    std::lock_guard lock(client_mutex);
    running_client = state;
    return ClientGuard(state);
}

bool is_enabled() { return client() != nullptr; }

WallTime now() { return client_now(client().get()); }

void add_breadcrumb(Breadcrumb breadcrumb) {
    auto state = client();
    if (!state) return;
    // The hook runs before scope_mutex is taken, so it may change the scope itself.
    if (state->options.before_breadcrumb) {
        auto kept = state->options.before_breadcrumb(std::move(breadcrumb));
        if (!kept) return;
        breadcrumb = std::move(*kept);
    }
    std::lock_guard lock(scope_mutex);
    process_scope.add_breadcrumb(std::move(breadcrumb));
}

void configure_scope(const std::function<void(Scope &)> &configure) {
    if (!is_enabled()) return;
    if (!temporary_scopes.empty()) {
        configure(*temporary_scopes.back());
        return;
    }
    // The lock is held while configure runs, so configure must not call functions that lock the
    // process scope, such as capture_event; std::mutex is not recursive.
    std::lock_guard lock(scope_mutex);
    configure(process_scope);
}

void with_scope(const std::function<void(Scope &)> &configure, const std::function<void()> &body) {
    if (!is_enabled()) return;
    // Inside another with_scope this copies the enclosing temporary scope, so nested calls build
    // on each other.
    Scope scope = current_scope_copy();
    configure(scope);
    temporary_scopes.push_back(&scope);
    // The list holds a pointer to a local variable, so it must be removed even when body throws.
    struct Pop {
        ~Pop() { temporary_scopes.pop_back(); }
    } pop;
    body();
}

std::optional<std::string> capture_message(std::string_view message, Level level) {
    Event event;
    event.message = std::string(message);
    event.level = level;
    return capture_event(std::move(event));
}

std::optional<std::string> capture_event(Event event) {
    auto state = client();
    if (!state) return std::nullopt;
    if (event.event_id.empty()) event.event_id = new_event_id();
    if (event.timestamp == WallTime{}) event.timestamp = client_now(state.get());
    if (!event.release) event.release = state->options.release;
    if (!event.environment) event.environment = state->options.environment;
    // An event without an exception of its own (a message, a logged error)
    // shows where it was reported from. Two frames of the client itself:
    // this function and current_thread.
    if (state->options.attach_stacktrace && event.exceptions.empty() && !event.threads)
        event.threads = current_thread(2);
    // Merged before the hook runs, so before_send sees the event as it would go out, and a level
    // set by the scope decides whether the session counts an error.
    current_scope_copy().apply_to(event);
    if (state->options.before_send) {
        auto kept = state->options.before_send(std::move(event));
        // A refused event returns before the session is touched, so it does not count as an error.
        if (!kept) return std::nullopt;
        event = std::move(*kept);
    }
    std::optional<SessionUpdate> session;
    {
        std::lock_guard lock(state->session_mutex);
        if (state->session) {
            note_event(*state->session, event, client_now(state.get()), true);
            // Taken for events that are no errors too, so the session's first update can travel
            // with an info message.
            session = take_pending_update(*state->session);
        }
    }
    // Read after before_send, which may have changed the id, and before the event is moved away.
    // It is returned even if the client has no transport.
    std::string id = event.event_id;
    if (state->transport) {
        Envelope envelope;
        envelope.add_item(std::move(event));
        if (session) envelope.add_item(std::move(*session));
        state->transport->send_envelope(std::move(envelope));
    }
    return id;
}

void capture_envelope(Envelope envelope) {
    auto state = client();
    if (!state) return;
    // A raw envelope is passed on as it is: its content reaches neither before_send nor the
    // session count.
    if (envelope.is_raw()) {
        if (state->transport) state->transport->send_envelope(std::move(envelope));
        return;
    }
    Envelope out;
    std::optional<SessionUpdate> session;
    for (const EnvelopeItem &item : envelope.items()) {
        // A run has one session, the program's own.
        if (std::holds_alternative<SessionUpdate>(item)) continue;
        const auto *original = std::get_if<Event>(&item);
        if (!original) {
            out.add_item(item);
            continue;
        }
        // Works on a copy, fills the same defaults as capture_event, but adds neither the
        // program's scope nor a stack trace.
        Event event = *original;
        if (event.event_id.empty()) event.event_id = new_event_id();
        if (event.timestamp == WallTime{}) event.timestamp = client_now(state.get());
        if (!event.release) event.release = state->options.release;
        if (!event.environment) event.environment = state->options.environment;
        if (state->options.before_send) {
            auto kept = state->options.before_send(std::move(event));
            if (!kept) continue;
            event = std::move(*kept);
        }
        {
            std::lock_guard lock(state->session_mutex);
            // The false keeps an unhandled exception here from ending the session; it still adds
            // one error.
            if (state->session) note_event(*state->session, event, client_now(state.get()), false);
        }
        out.add_item(std::move(event));
    }
    {
        std::lock_guard lock(state->session_mutex);
        // Taken once after the loop, so three error events yield one update with the count raised
        // by 3.
        if (state->session) session = take_pending_update(*state->session);
    }
    if (session) out.add_item(std::move(*session));
    if (out.items().empty() || !state->transport) return;
    state->transport->send_envelope(std::move(out));
}

bool flush(std::chrono::milliseconds timeout) {
    auto state = client();
    if (!state) return true;
    // Queued first so that the transport's flush covers it.
    send_pending_session(*state);
    if (!state->transport) return true;
    return state->transport->flush(timeout);
}

// The client itself keeps running, so events are still captured afterwards.
void end_session(std::string_view status) {
    if (auto state = client()) end_session_of(*state, status);
}

void discard_session() {
    auto state = client();
    if (!state) return;
    std::lock_guard lock(state->session_mutex);
    state->session.reset();
}

std::optional<SessionUpdate> current_session() {
    auto state = client();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->session_mutex);
    if (!state->session) return std::nullopt;
    return state->session->update;
}

// Also works without a client: the transaction can be measured, but its rate stays 0 and it is not
// sampled.
ActiveTransaction start_transaction(std::string name, std::string op) {
    ActiveTransaction transaction;
    auto state = client();
    transaction.record_.name = std::move(name);
    transaction.record_.op = std::move(op);
    transaction.record_.trace_id = new_trace_id();
    transaction.record_.span_id = new_span_id();
    transaction.record_.start_timestamp = client_now(state.get());
    double rate = 0.0;
    if (state)
        rate = state->options.traces_sampler
                   ? state->options.traces_sampler({transaction.record_.name, transaction.record_.op})
                   : state->options.traces_sample_rate;
    // A rate of 0 or less sends nothing and 1 or more sends without a draw; a rate of 0.25 needs a
    // draw below 0.25.
    transaction.sampled_ = state && rate > 0.0 && (rate >= 1.0 || random_unit() < rate);
    return transaction;
}

void ActiveTransaction::set_tag(std::string key, std::string value) {
    record_.tags[std::move(key)] = std::move(value);
}

void ActiveTransaction::set_status(std::string status) { record_.status = std::move(status); }

void ActiveTransaction::finish() { finish_at(now()); }

void ActiveTransaction::finish_at(WallTime end) {
    // The first finish counts; a later call changes neither the end time nor sends again.
    if (finished_) return;
    finished_ = true;
    record_.timestamp = end;
    // Looked up at the end, so release and environment come from the client running now, which may
    // not be the one that made the sampling decision.
    auto state = client();
    if (!state || !sampled_ || !state->transport) return;
    Transaction sent = record_;
    sent.event_id = new_event_id();
    sent.release = state->options.release;
    sent.environment = state->options.environment;
    Envelope envelope;
    envelope.add_item(std::move(sent));
    state->transport->send_envelope(std::move(envelope));
}

Breadcrumb breadcrumb_from_log(const LogRecord &record) {
    Breadcrumb crumb;
    crumb.timestamp = now();
    crumb.type = "log";
    crumb.category = record.target;
    crumb.message = record.message;
    crumb.level = record.level;
    return crumb;
}

// Leaves id and timestamp unset; capture_event fills them in when the event is reported.
Event event_from_log(const LogRecord &record) {
    Event event;
    event.level = record.level;
    event.logger = record.target;
    event.message = record.message;
    return event;
}

}  // namespace platform::crash
