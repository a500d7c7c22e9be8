/*
 * Converts breadcrumbs, events, transactions and session updates to JSON and back. The public
 * readers go through guarded(), which runs a private read function and turns its exceptions into
 * an error text, so a caller gets a whole record or none. The read functions fetch members through
 * small helpers that treat null as absent and throw on a wrong type; what is absent then gets a
 * default or, for a few required members, is refused. The writers leave out absent optional
 * members, and they use the same member names and nesting as the readers, so a change to one side
 * needs the same change on the other.
 */
#include "platform/crash/records.h"

#include "platform/util/time.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace platform::crash {
namespace {

// Reading a record stops at the first member of the wrong shape; the helper
// functions throw this and each public reader turns it into its error value.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Null counts as absent here, and so for the helpers built on it. A value that is not an object
// has no members to find, so callers check the shape themselves where that matters. The pointer
// refers into `object` and lives only as long as it does.
const Json *member(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> optional_text(const Json &object, const char *key) {
    const Json *value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw Refused(std::string("\"") + key + "\" is not a string");
    return value->get<std::string>();
}

// A null member is reported as missing too, but an empty string passes.
std::string required_text(const Json &object, const char *key) {
    auto text = optional_text(object, key);
    if (!text) throw Refused(std::string("\"") + key + "\" is missing");
    return *text;
}

std::optional<WallTime> optional_time(const Json &object, const char *key) {
    const Json *value = member(object, key);
    if (!value) return std::nullopt;
    // The service takes a time as seconds or as an RFC 3339 text; the page's
    // client sends a transaction's end in the text form.
    if (value->is_string()) {
        if (auto time = platform::util::parse_rfc3339(value->get_ref<const std::string &>())) return *time;
        throw Refused(std::string("\"") + key + "\" is not a time");
    }
    if (!value->is_number()) throw Refused(std::string("\"") + key + "\" is not a number");
    // A number must pass two steps, from seconds to an instant and from there to a WallTime.
    // Failure in either is refused as out of range rather than clamped, unlike from_timestamp.
    const double seconds = value->get<double>();
    if (!std::isfinite(seconds)) throw Refused(std::string("\"") + key + "\" is not finite");
    const auto instant = platform::util::instant_from_seconds(seconds);
    const auto time = instant ? platform::util::to_wall_time(*instant) : std::nullopt;
    if (!time) throw Refused(std::string("\"") + key + "\" is out of range");
    return *time;
}

// Returns a copy, with an absent member read as {}. Callers can therefore look up nested members
// without a check: a transaction without "contexts" yields an empty trace and is then refused for
// its missing "trace_id".
Json object_member(const Json &object, const char *key) {
    const Json *value = member(object, key);
    if (!value) return Json::object();
    if (!value->is_object()) throw Refused(std::string("\"") + key + "\" is not an object");
    return *value;
}

// The level itself may be absent, which gives the fallback; only a present text that parse_level
// does not know is refused.
Level required_level(const Json &object, Level fallback) {
    auto text = optional_text(object, "level");
    if (!text) return fallback;
    auto level = parse_level(*text);
    if (!level) throw Refused("\"level\" is not a level");
    return *level;
}

// Tags are texts; the service also takes numbers and booleans, written as text.
Tags read_tags(const Json &object) {
    Tags tags;
    // Held in a named copy because items() refers to the object it walks.
    const Json given = object_member(object, "tags");
    for (const auto &[key, value] : given.items()) {
        if (value.is_string())
            tags[key] = value.get<std::string>();
        else if (value.is_number() || value.is_boolean())
            tags[key] = value.dump();
        else
            throw Refused("tag \"" + key + "\" is not a text");
    }
    return tags;
}

// A list that the service writes either bare or as {"values": [...]}.
const Json *values_list(const Json &object, const char *key) {
    // Absent or null gives nullptr, which callers read as no entries. An object without a "values"
    // array is refused, not taken as an empty list.
    const Json *value = member(object, key);
    if (!value) return nullptr;
    if (value->is_array()) return value;
    if (value->is_object()) {
        const Json *values = member(*value, "values");
        if (values && values->is_array()) return values;
    }
    throw Refused(std::string("\"") + key + "\" is not a list");
}

// An absent value leaves the key out instead of writing null.
void put(Json &object, const char *key, const std::optional<std::string> &value) {
    if (value) object[key] = *value;
}

template <class T>
std::expected<T, std::string> guarded(const Json &value, T (*read)(const Json &)) {
    // The read functions rely on this check, because member() would find nothing in a non-object
    // and they could build a record purely from defaults. It also catches the discarded value of a
    // failed parse.
    if (!value.is_object()) return std::unexpected(std::string("not a JSON object"));
    try {
        return read(value);
    } catch (const Refused &refused) {
        // The text names the first member that was refused, as reading stops there. Exceptions of
        // other kinds, such as a failed allocation, pass through to the caller.
        return std::unexpected(std::string(refused.what()));
    } catch (const Json::exception &error) {
        return std::unexpected(std::string(error.what()));
    }
}

Breadcrumb read_breadcrumb(const Json &value) {
    Breadcrumb crumb;
    // A crumb without a time is stamped with the moment of reading, so reading the same JSON twice
    // can give different records.
    crumb.timestamp = optional_time(value, "timestamp").value_or(std::chrono::system_clock::now());
    crumb.type = optional_text(value, "type");
    crumb.category = optional_text(value, "category");
    crumb.message = optional_text(value, "message");
    crumb.level = required_level(value, Level::info);
    crumb.data = object_member(value, "data");
    return crumb;
}

Json exception_json(const Exception &exception) {
    Json out = Json::object();
    out["type"] = exception.type;
    put(out, "value", exception.value);
    if (exception.mechanism) {
        Json mechanism = {{"type", exception.mechanism->type}};
        // `handled` has three states: true, false and unknown. Unknown is left out, and
        // read_exception restores it as an empty optional.
        if (exception.mechanism->handled) mechanism["handled"] = *exception.mechanism->handled;
        out["mechanism"] = std::move(mechanism);
    }
    if (exception.stacktrace) out["stacktrace"] = *exception.stacktrace;
    return out;
}

Exception read_exception(const Json &value) {
    // Checked here because list elements do not pass through guarded(); a bare number would
    // otherwise become an exception of type "Error".
    if (!value.is_object()) throw Refused("an exception is not an object");
    Exception exception;
    exception.type = optional_text(value, "type").value_or("Error");
    exception.value = optional_text(value, "value");
    if (const Json *mechanism = member(value, "mechanism")) {
        if (!mechanism->is_object()) throw Refused("\"mechanism\" is not an object");
        Mechanism m;
        m.type = optional_text(*mechanism, "type").value_or("generic");
        if (const Json *handled = member(*mechanism, "handled")) {
            if (!handled->is_boolean()) throw Refused("\"handled\" is not a boolean");
            m.handled = handled->get<bool>();
        }
        exception.mechanism = std::move(m);
    }
    // Taken as it stands, whatever its shape, and written back the same way by exception_json.
    if (const Json *stacktrace = member(value, "stacktrace")) exception.stacktrace = *stacktrace;
    return exception;
}

Event read_event(const Json &value) {
    Event event;
    // A missing id becomes an empty string rather than a refusal, so code that needs an id has to
    // check for it.
    event.event_id = optional_text(value, "event_id").value_or("");
    event.timestamp = optional_time(value, "timestamp").value_or(std::chrono::system_clock::now());
    event.platform = optional_text(value, "platform").value_or("native");
    event.level = required_level(value, Level::error);
    event.logger = optional_text(value, "logger");
    event.transaction = optional_text(value, "transaction");
    event.message = optional_text(value, "message");
    if (const Json *logentry = member(value, "logentry")) {
        if (!logentry->is_object()) throw Refused("\"logentry\" is not an object");
        // Only the entry's "message" is kept; its other members do not survive a round trip.
        event.logentry = optional_text(*logentry, "message");
    }
    if (const Json *fingerprint = member(value, "fingerprint")) {
        if (!fingerprint->is_array()) throw Refused("\"fingerprint\" is not a list");
        // Collected apart so that an empty list stays distinct from an absent one: [] is stored as
        // an empty vector and written back as [].
        std::vector<std::string> parts;
        for (const auto &part : *fingerprint) {
            if (!part.is_string()) throw Refused("\"fingerprint\" holds a non-text");
            parts.push_back(part.get<std::string>());
        }
        event.fingerprint = std::move(parts);
    }
    event.release = optional_text(value, "release");
    event.environment = optional_text(value, "environment");
    event.dist = optional_text(value, "dist");
    event.tags = read_tags(value);
    event.extra = object_member(value, "extra");
    event.contexts = object_member(value, "contexts");
    if (const Json *user = member(value, "user")) {
        if (!user->is_object()) throw Refused("\"user\" is not an object");
        event.user = User{optional_text(*user, "id"), optional_text(*user, "username"),
                          optional_text(*user, "email"), optional_text(*user, "ip_address")};
    }
    if (const Json *crumbs = values_list(value, "breadcrumbs")) {
        for (const auto &crumb : *crumbs) {
            // read_breadcrumb expects an object, and here it is called without guarded(), so the
            // check is repeated. One bad crumb refuses the whole event.
            if (!crumb.is_object()) throw Refused("a breadcrumb is not an object");
            event.breadcrumbs.push_back(read_breadcrumb(crumb));
        }
    }
    if (const Json *exceptions = values_list(value, "exception")) {
        for (const auto &exception : *exceptions) event.exceptions.push_back(read_exception(exception));
    }
    if (const Json *threads = member(value, "threads")) {
        if (!threads->is_object()) throw Refused("\"threads\" is not an object");
        event.threads = *threads;
    }
    return event;
}

Transaction read_transaction(const Json &value) {
    Transaction transaction;
    transaction.event_id = optional_text(value, "event_id").value_or("");
    transaction.name = optional_text(value, "transaction").value_or("");
    // The identifiers sit in contexts.trace, not at the top level. Only that context is read;
    // others have no field in Transaction and are dropped.
    const Json contexts = object_member(value, "contexts");
    const Json trace = object_member(contexts, "trace");
    transaction.trace_id = required_text(trace, "trace_id");
    transaction.span_id = required_text(trace, "span_id");
    transaction.op = optional_text(trace, "op").value_or("");
    transaction.status = optional_text(trace, "status");
    auto start = optional_time(value, "start_timestamp");
    if (!start) throw Refused("\"start_timestamp\" is missing");
    transaction.start_timestamp = *start;
    // Without an end time the transaction ends when it starts, giving a duration of zero. The
    // start has no such default and is required above.
    transaction.timestamp = optional_time(value, "timestamp").value_or(*start);
    transaction.platform = optional_text(value, "platform").value_or("native");
    transaction.release = optional_text(value, "release");
    transaction.environment = optional_text(value, "environment");
    transaction.tags = read_tags(value);
    transaction.extra = object_member(value, "extra");
    if (const Json *spans = member(value, "spans")) {
        if (!spans->is_array()) throw Refused("\"spans\" is not a list");
        // Spans are carried over without looking inside them, so their shape is not checked.
        for (const auto &span : *spans) transaction.spans.push_back(span);
    }
    return transaction;
}

SessionUpdate read_session(const Json &value) {
    SessionUpdate session;
    session.sid = required_text(value, "sid");
    session.did = optional_text(value, "did");
    if (const Json *init = member(value, "init")) {
        if (!init->is_boolean()) throw Refused("\"init\" is not a boolean");
        // If "init" is absent the record keeps its default, false.
        session.init = init->get<bool>();
    }
    auto started = optional_time(value, "started");
    if (!started) throw Refused("\"started\" is missing");
    session.started = *started;
    // A missing update time falls back to the session's start, not to the current time as for
    // events.
    session.timestamp = optional_time(value, "timestamp").value_or(*started);
    if (const Json *duration = member(value, "duration")) {
        if (!duration->is_number()) throw Refused("\"duration\" is not a number");
        session.duration = duration->get<double>();
    }
    session.status = optional_text(value, "status").value_or("ok");
    if (const Json *errors = member(value, "errors")) {
        // Both integer kinds are accepted because the library parses 3 as unsigned but stores a
        // signed int set from code as signed. -1 and 3.0 are refused.
        if (!errors->is_number_unsigned() && !(errors->is_number_integer() && errors->get<std::int64_t>() >= 0))
            throw Refused("\"errors\" is not a count");
        session.errors = errors->get<std::uint64_t>();
    }
    const Json attrs = object_member(value, "attrs");
    // An absent "attrs" reads as {}, so it is reported here as a missing release.
    session.release = required_text(attrs, "release");
    session.environment = optional_text(attrs, "environment");
    session.ip_address = optional_text(attrs, "ip_address");
    session.user_agent = optional_text(attrs, "user_agent");
    return session;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
        case Level::fatal: return "fatal";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "error";
}

// Matching is exact and case-sensitive, so "Warning" gives nullopt. The texts must stay those of
// level_name, or written levels would be refused on reading.
std::optional<Level> parse_level(std::string_view text) {
    if (text == "debug") return Level::debug;
    if (text == "info") return Level::info;
    if (text == "warning") return Level::warning;
    if (text == "error") return Level::error;
    if (text == "fatal") return Level::fatal;
    return std::nullopt;
}

double to_timestamp(WallTime time) {
    // Anything finer than a microsecond is cut off toward zero: 1.5000009 s counts as 1500000
    // microseconds and gives 1.5.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    return static_cast<double>(micros) / 1e6;
}

WallTime from_timestamp(double seconds) {
    // Handled first because NaN < 0 is false, so a refused conversion below would turn NaN into
    // the latest time.
    if (std::isnan(seconds)) return WallTime{};
    const auto instant = platform::util::instant_from_seconds(seconds);
    // No instant means the number is out of range, and its sign picks the end to hold at.
    if (!instant) return seconds < 0 ? WallTime::min() : WallTime::max();
    return platform::util::to_wall_time_clamped(*instant);
}

Json to_json(const Breadcrumb &breadcrumb) {
    Json out = Json::object();
    out["timestamp"] = to_timestamp(breadcrumb.timestamp);
    put(out, "type", breadcrumb.type);
    put(out, "category", breadcrumb.category);
    put(out, "message", breadcrumb.message);
    out["level"] = level_name(breadcrumb.level);
    // The field can hold any JSON value, but object_member refuses a non-object on reading, so
    // anything else is written as {}.
    out["data"] = breadcrumb.data.is_object() ? breadcrumb.data : Json::object();
    return out;
}

std::expected<Breadcrumb, std::string> breadcrumb_from_json(const Json &value) {
    return guarded<Breadcrumb>(value, read_breadcrumb);
}

Json to_json(const Event &event) {
    Json out = Json::object();
    out["event_id"] = event.event_id;
    out["timestamp"] = to_timestamp(event.timestamp);
    out["platform"] = event.platform;
    out["level"] = level_name(event.level);
    put(out, "logger", event.logger);
    put(out, "transaction", event.transaction);
    put(out, "message", event.message);
    // The double braces make an object: the library reads a list of pairs that start with a string
    // as members, giving {"message": ...}.
    if (event.logentry) out["logentry"] = {{"message", *event.logentry}};
    if (event.fingerprint) out["fingerprint"] = *event.fingerprint;
    put(out, "release", event.release);
    put(out, "environment", event.environment);
    put(out, "dist", event.dist);
    // Tags and extra are written even when empty, as {}, while empty contexts are left out below.
    out["tags"] = Json(event.tags);
    out["extra"] = event.extra.is_object() ? event.extra : Json::object();
    if (event.contexts.is_object() && !event.contexts.empty()) out["contexts"] = event.contexts;
    // A user with no fields set still writes {}, and reading that gives a present user again.
    if (event.user) {
        Json user = Json::object();
        put(user, "id", event.user->id);
        put(user, "username", event.user->username);
        put(user, "email", event.user->email);
        put(user, "ip_address", event.user->ip_address);
        out["user"] = std::move(user);
    }
    if (!event.breadcrumbs.empty()) {
        Json values = Json::array();
        for (const auto &crumb : event.breadcrumbs) values.push_back(to_json(crumb));
        // Wrapped as {"values": [...]}; values_list accepts this form as well as a bare list. With
        // no crumbs the key is left out, which reads back as an empty vector.
        out["breadcrumbs"] = {{"values", std::move(values)}};
    }
    if (!event.exceptions.empty()) {
        Json values = Json::array();
        for (const auto &exception : event.exceptions) values.push_back(exception_json(exception));
        out["exception"] = {{"values", std::move(values)}};
    }
    if (event.threads) out["threads"] = *event.threads;
    return out;
}

std::expected<Event, std::string> event_from_json(const Json &value) { return guarded<Event>(value, read_event); }

Json to_json(const Transaction &transaction) {
    // Gathers the fields that read_transaction looks for in contexts.trace. The operation is
    // written even when empty, the status only when set.
    Json trace = {{"type", "trace"},
                  {"trace_id", transaction.trace_id},
                  {"span_id", transaction.span_id},
                  {"op", transaction.op}};
    if (transaction.status) trace["status"] = *transaction.status;
    Json out = Json::object();
    out["type"] = "transaction";
    out["event_id"] = transaction.event_id;
    out["transaction"] = transaction.name;
    out["start_timestamp"] = to_timestamp(transaction.start_timestamp);
    out["timestamp"] = to_timestamp(transaction.timestamp);
    out["platform"] = transaction.platform;
    put(out, "release", transaction.release);
    put(out, "environment", transaction.environment);
    out["tags"] = Json(transaction.tags);
    out["extra"] = transaction.extra.is_object() ? transaction.extra : Json::object();
    out["contexts"] = {{"trace", std::move(trace)}};
    // Written even without child spans, as [].
    out["spans"] = Json(transaction.spans);
    return out;
}

std::expected<Transaction, std::string> transaction_from_json(const Json &value) {
    return guarded<Transaction>(value, read_transaction);
}

Json to_json(const SessionUpdate &session) {
    Json out = Json::object();
    out["sid"] = session.sid;
    put(out, "did", session.did);
    out["init"] = session.init;
    out["started"] = to_timestamp(session.started);
    out["timestamp"] = to_timestamp(session.timestamp);
    if (session.duration) out["duration"] = *session.duration;
    out["status"] = session.status;
    out["errors"] = session.errors;
    // The release goes inside "attrs" and is written even when empty, because read_session
    // requires the member to be there but accepts an empty text.
    Json attrs = {{"release", session.release}};
    put(attrs, "environment", session.environment);
    put(attrs, "ip_address", session.ip_address);
    put(attrs, "user_agent", session.user_agent);
    out["attrs"] = std::move(attrs);
    return out;
}

std::expected<SessionUpdate, std::string> session_update_from_json(const Json &value) {
    return guarded<SessionUpdate>(value, read_session);
}

}  // namespace platform::crash
