/*
 * Stands between the crash client and the HTTPS transport so that envelopes pass the filter before
 * being sent. send_envelope calls enrich_envelope, which has sanitize_envelope rebuild the items
 * and then stamps transactions with release, environment and build tags; what is left goes to the
 * inner transport. The factory builds that inner transport from the client's options and wraps it.
 * An envelope with nothing left is dropped without an error.
 */
#include "observability/privacy/privacy.h"

#include "platform/crash_http/http_transport.h"

#include <type_traits>
#include <variant>

namespace observability::privacy {
namespace {

using platform::crash::Envelope;
using platform::crash::EnvelopeItem;
using platform::crash::OtherItem;
using platform::crash::SessionUpdate;
using platform::crash::Transaction;

// Constants of the Linux x86-64 build.
constexpr std::string_view TAG_OS = "linux";
constexpr std::string_view TAG_ARCH = "x86_64";
constexpr std::string_view TAG_DIST = "x86_64-linux";

// Transactions share the event rules, so a change to sanitize_event_value also changes what is
// sent for them.
std::optional<Transaction> sanitize_transaction(const Transaction &transaction) {
    Json value;
    try {
        value = platform::crash::to_json(transaction);
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    auto rebuilt = platform::crash::transaction_from_json(sanitize_event_value(value));
    if (!rebuilt) return std::nullopt;
    return std::move(*rebuilt);
}

// Works on its own copy and edits it in place, unlike the rebuilt events: a member added to
// SessionUpdate would pass unless it is cleared or checked here.
std::optional<SessionUpdate> sanitize_session(SessionUpdate session) {
    // The session id and status are the client's own, never user data; an
    // update holding anything else there is not what it claims to be.
    const auto &status = session.status;
    if (!is_identifier(Json(session.sid)) ||
        (status != "ok" && status != "exited" && status != "crashed" && status != "abnormal"))
        return std::nullopt;
    session.did.reset();
    session.user_agent.reset();
    session.ip_address.reset();
    // An unaccepted release drops the whole update, while an unaccepted environment is only
    // redacted.
    if (!version(session.release)) return std::nullopt;
    if (session.environment) session.environment = safe_string(*session.environment);
    return session;
}

}  // namespace

std::optional<Envelope> sanitize_envelope(Envelope envelope) {
    Envelope out;
    if (!envelope.is_raw()) {
        // Items are judged one by one, so a refused event does not hold back a session beside it.
        // A raw envelope skips the loop, leaves `out` empty and is therefore dropped.
        for (const EnvelopeItem &item : envelope.items()) {
            // The branch is chosen at compile time by the record's type. A kind without a branch
            // still compiles and is left out, so a new kind stays unsent until one is added for
            // it.
            std::visit(
                [&out](const auto &record) {
                    using T = std::decay_t<decltype(record)>;
                    if constexpr (std::is_same_v<T, platform::crash::Event>) {
                        if (auto event = sanitize_event(record)) out.add_item(std::move(*event));
                    } else if constexpr (std::is_same_v<T, SessionUpdate>) {
                        if (auto session = sanitize_session(record)) out.add_item(std::move(*session));
                    } else if constexpr (std::is_same_v<T, Transaction>) {
                        if (auto transaction = sanitize_transaction(record)) out.add_item(std::move(*transaction));
                    }
                    // Attachments, session aggregates, check-ins, log containers
                    // and unknown kinds never leave the machine.
                },
                item);
        }
    }
    if (out.items().empty()) return std::nullopt;
    return out;
}

std::optional<Envelope> enrich_envelope(Envelope envelope, const std::optional<std::string> &release,
                                        const std::optional<std::string> &environment) {
    // Filtering comes first because it rebuilds the transaction; the fields set below would
    // otherwise go through the allow-list and could be redacted or lost.
    auto sanitized = sanitize_envelope(std::move(envelope));
    if (!sanitized) return std::nullopt;
    Envelope out;
    for (const EnvelopeItem &item : sanitized->items()) {
        if (const auto *transaction = std::get_if<Transaction>(&item)) {
            Transaction enriched = *transaction;
            // Both are overwritten even when unset, so a transaction does not keep its own value.
            // Events and sessions keep theirs.
            enriched.release = release;
            enriched.environment = environment;
            enriched.tags["os"] = TAG_OS;
            enriched.tags["arch"] = TAG_ARCH;
            enriched.tags["dist"] = TAG_DIST;
            out.add_item(std::move(enriched));
        } else {
            out.add_item(item);
        }
    }
    return out;
}

void PrivacyTransport::send_envelope(Envelope envelope) {
    auto rebuilt = enrich_envelope(std::move(envelope), release, environment);
    if (!rebuilt) return;
    inner_->send_envelope(std::move(*rebuilt));
}

// Nothing is queued in this class, so waiting and closing are left to the inner transport and its
// answer is returned unchanged.
bool PrivacyTransport::flush(std::chrono::milliseconds timeout) { return inner_->flush(timeout); }

bool PrivacyTransport::shutdown(std::chrono::milliseconds timeout) { return inner_->shutdown(timeout); }

std::shared_ptr<platform::crash::Transport> PrivacyTransportFactory::create_transport(
    const platform::crash::Options &options) {
    platform::crash_http::HttpTransportSettings settings;
    settings.ca_file = ca_file_;
    auto inner = platform::crash_http::make_http_transport(options, std::move(settings));
    // Release and environment are copied from the same options that configured the inner
    // transport, and the wrapper shares ownership of that transport, keeping it alive as long as
    // the client holds the wrapper.
    return std::make_shared<PrivacyTransport>(options.release, options.environment, std::move(inner));
}

}  // namespace observability::privacy
