// The report records of the crash-reporting client and their JSON forms, as
// the error-tracking service publishes them: breadcrumbs, events, finished
// transactions and session updates. Objects of free-form data (tags, extras,
// breadcrumb data, contexts) are generic JSON values, whose members are kept
// in byte order of their names.
//
// Every record converts to its JSON form and back; reading refuses a member of
// the wrong type (a level that is no level, a tag that is an object), so that
// a record rebuilt from its JSON form by someone else is either sound or
// refused whole.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crash {

using Json = nlohmann::json;
using WallTime = std::chrono::system_clock::time_point;

enum class Level { debug, info, warning, error, fatal };

std::string_view level_name(Level level);  // "debug" … "fatal"
std::optional<Level> parse_level(std::string_view text);

// Seconds since the epoch with a fraction, the service's number form of times.
double to_timestamp(WallTime time);
// Held at the ends of what a WallTime holds (NaN: the epoch); the readers
// of records refuse such a number instead.
WallTime from_timestamp(double seconds);

struct Breadcrumb {
    WallTime timestamp{};
    std::optional<std::string> type;  // the service reads a missing type as "default"
    std::optional<std::string> category;
    std::optional<std::string> message;
    Level level = Level::info;
    Json data = Json::object();
};

Json to_json(const Breadcrumb &breadcrumb);
std::expected<Breadcrumb, std::string> breadcrumb_from_json(const Json &value);

struct User {
    std::optional<std::string> id;
    std::optional<std::string> username;
    std::optional<std::string> email;
    std::optional<std::string> ip_address;
};

struct Mechanism {
    std::string type = "generic";
    std::optional<bool> handled;
};

struct Exception {
    std::string type;
    std::optional<std::string> value;
    std::optional<Mechanism> mechanism;
    std::optional<Json> stacktrace;  // {"frames": [...]}
};

using Tags = std::map<std::string, std::string>;

struct Event {
    std::string event_id;  // 32 hexadecimal digits
    WallTime timestamp{};
    std::string platform = "native";
    Level level = Level::error;
    std::optional<std::string> logger;
    std::optional<std::string> transaction;
    std::optional<std::string> message;
    std::optional<std::string> logentry;  // the log entry's message
    std::optional<std::vector<std::string>> fingerprint;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    std::optional<std::string> dist;
    Tags tags;
    Json extra = Json::object();
    Json contexts = Json::object();
    std::optional<User> user;
    std::vector<Breadcrumb> breadcrumbs;
    std::vector<Exception> exceptions;
    // {"values": [{"id": …, "current": true, "stacktrace": {"frames": […]}}]}
    std::optional<Json> threads;
};

Json to_json(const Event &event);
std::expected<Event, std::string> event_from_json(const Json &value);

// A finished performance transaction: one root span with its trace context.
struct Transaction {
    std::string event_id;
    std::string name;
    std::string op;
    std::string trace_id;  // 32 hexadecimal digits
    std::string span_id;   // 16 hexadecimal digits
    std::optional<std::string> status;  // the service's span statuses: "ok", "internal_error", …
    WallTime start_timestamp{};
    WallTime timestamp{};
    std::string platform = "native";
    std::optional<std::string> release;
    std::optional<std::string> environment;
    Tags tags;
    Json extra = Json::object();
    std::vector<Json> spans;  // child spans in their JSON form
};

Json to_json(const Transaction &transaction);
std::expected<Transaction, std::string> transaction_from_json(const Json &value);

// One update of a release-health session.
struct SessionUpdate {
    std::string sid;
    std::optional<std::string> did;  // distinct id of the user
    bool init = false;
    WallTime started{};
    WallTime timestamp{};
    std::optional<double> duration;
    std::string status = "ok";  // "ok", "exited", "crashed", "abnormal"
    std::uint64_t errors = 0;
    std::string release;
    std::optional<std::string> environment;
    std::optional<std::string> ip_address;
    std::optional<std::string> user_agent;
};

Json to_json(const SessionUpdate &session);
std::expected<SessionUpdate, std::string> session_update_from_json(const Json &value);

}  // namespace platform::crash
