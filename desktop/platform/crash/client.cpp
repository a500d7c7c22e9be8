#include "platform/crash/client.h"

#include "platform/crash/ids.h"

#include <mutex>
#include <utility>

namespace platform::crash {

struct ClientState {
    Options options;
    std::shared_ptr<Transport> transport;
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

WallTime client_now(const ClientState *state) {
    if (state && state->options.wall_clock) return state->options.wall_clock();
    return std::chrono::system_clock::now();
}

Scope current_scope_copy() {
    if (!temporary_scopes.empty()) return *temporary_scopes.back();
    std::lock_guard lock(scope_mutex);
    return process_scope;
}

}  // namespace

void Scope::add_breadcrumb(Breadcrumb breadcrumb) {
    if (max_breadcrumbs_ == 0) return;
    while (breadcrumbs_.size() >= max_breadcrumbs_) breadcrumbs_.pop_front();
    breadcrumbs_.push_back(std::move(breadcrumb));
}

void Scope::apply_to(Event &event) const {
    for (const auto &[key, value] : tags_) event.tags.try_emplace(key, value);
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
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ClientGuard::~ClientGuard() { close(); }

void ClientGuard::close() {
    if (!state_) return;
    {
        std::lock_guard lock(client_mutex);
        if (running_client == state_) running_client.reset();
    }
    if (state_->transport) {
        state_->transport->flush(state_->options.shutdown_timeout);
        state_->transport->shutdown(state_->options.shutdown_timeout);
    }
    state_.reset();
}

ClientGuard init(Options options) {
    auto state = std::make_shared<ClientState>();
    state->options = std::move(options);
    if (state->options.transport_factory)
        state->transport = state->options.transport_factory->create_transport(state->options);
    {
        std::lock_guard lock(scope_mutex);
        process_scope = Scope(state->options.max_breadcrumbs);
    }
    std::lock_guard lock(client_mutex);
    running_client = state;
    return ClientGuard(state);
}

bool is_enabled() { return client() != nullptr; }

WallTime now() { return client_now(client().get()); }

void add_breadcrumb(Breadcrumb breadcrumb) {
    auto state = client();
    if (!state) return;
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
    std::lock_guard lock(scope_mutex);
    configure(process_scope);
}

void with_scope(const std::function<void(Scope &)> &configure, const std::function<void()> &body) {
    if (!is_enabled()) return;
    Scope scope = current_scope_copy();
    configure(scope);
    temporary_scopes.push_back(&scope);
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
    current_scope_copy().apply_to(event);
    if (state->options.before_send) {
        auto kept = state->options.before_send(std::move(event));
        if (!kept) return std::nullopt;
        event = std::move(*kept);
    }
    std::string id = event.event_id;
    if (state->transport) {
        Envelope envelope;
        envelope.add_item(std::move(event));
        state->transport->send_envelope(std::move(envelope));
    }
    return id;
}

bool flush(std::chrono::milliseconds timeout) {
    auto state = client();
    if (!state || !state->transport) return true;
    return state->transport->flush(timeout);
}

ActiveTransaction start_transaction(std::string name, std::string op) {
    ActiveTransaction transaction;
    auto state = client();
    transaction.record_.name = std::move(name);
    transaction.record_.op = std::move(op);
    transaction.record_.trace_id = new_trace_id();
    transaction.record_.span_id = new_span_id();
    transaction.record_.start_timestamp = client_now(state.get());
    const double rate = state ? state->options.traces_sample_rate : 0.0;
    transaction.sampled_ = state && rate > 0.0 && (rate >= 1.0 || random_unit() < rate);
    return transaction;
}

void ActiveTransaction::set_tag(std::string key, std::string value) {
    record_.tags[std::move(key)] = std::move(value);
}

void ActiveTransaction::set_status(std::string status) { record_.status = std::move(status); }

void ActiveTransaction::finish() { finish_at(now()); }

void ActiveTransaction::finish_at(WallTime end) {
    if (finished_) return;
    finished_ = true;
    record_.timestamp = end;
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

Event event_from_log(const LogRecord &record) {
    Event event;
    event.level = record.level;
    event.logger = record.target;
    event.message = record.message;
    return event;
}

}  // namespace platform::crash
