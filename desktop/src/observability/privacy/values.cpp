/*
 * Decides which values may stay in a crash report, by allowlist: what is not recognised is
 * redacted or left out. safe_data walks a JSON object, picks a test for each member by its key in
 * the shared Policy, and hands strings on to version, safe_string or url_origin. The is_*
 * functions test only the form of ids, addresses and times, and answer yes or no without changing
 * the value. Nothing here keeps state between calls; the tables all come from POLICY().
 */
#include "observability/privacy/privacy.h"

#include "platform/util/time.h"
#include "platform/util/url.h"

#include <array>
#include <cmath>

namespace observability::privacy {
namespace {

// Counts members looked at, not members kept, so keys outside the policy use up the limit too.
constexpr std::size_t MAX_DATA_MEMBERS = 128;
constexpr std::size_t MAX_VERSION_BYTES = 40;

// Hosts whose origins may appear in a report: the machine itself, the
// webview's page host and the maker's three first-party hosts.
constexpr std::array<std::string_view, 6> ALLOWED_HOSTS = {
    "localhost",           "127.0.0.1",        "quillory.localhost",
    "api.quillory.tandrel.com", "quillory.tandrel.com", "app.quillory.tandrel.com",
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Both bounds belong to the range: 0 to 100 accepts 100 and refuses 100.5. The type test must come
// first, because get<double>() throws on a string.
bool number_in_range(const Json &value, std::pair<double, double> range) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && range.first <= number && number <= range.second;
}

}  // namespace

// No part of a text is kept on its own: it is either found in one of the two sets and returned
// whole, or replaced entirely by REDACTED.
std::string safe_string(std::string_view text) {
    const Policy &policy = POLICY();
    if (policy.labels.contains(text) || policy.values.contains(text)) return std::string(text);
    return std::string(REDACTED);
}

Json safe_data(const Json &value) {
    Json out = Json::object();
    if (!value.is_object()) return out;
    const Policy &policy = POLICY();
    std::size_t visited = 0;
    // A generic object keeps its members in byte order of their keys.
    for (auto it = value.begin(); it != value.end() && visited < MAX_DATA_MEMBERS; ++it, ++visited) {
        const std::string &key = it.key();
        const Json &entry = *it;
        if (!policy.keys.contains(key)) continue;
        // The order of these branches matters. A key with a number range or a value list never
        // reaches the general branches below, so a number out of range or an unlisted string is
        // left out rather than kept or redacted. Null, arrays and nested objects are dropped under
        // every key.
        if (const auto *range = policy.number_range(key)) {
            if (number_in_range(entry, *range)) out[key] = entry;
        } else if (const auto *allowed = policy.enum_values(key)) {
            if (entry.is_string() && allowed->contains(entry.get_ref<const std::string &>())) out[key] = entry;
        } else if (entry.is_boolean() || entry.is_number()) {
            out[key] = entry;
        } else if (entry.is_string()) {
            const std::string &text = entry.get_ref<const std::string &>();
            // The policy lists source names with their extension while the report holds the bare
            // module name, so the extension is appended for the lookup only.
            if (key == "diagnostic.module" && policy.sources.contains(text + std::string(NATIVE_SOURCE_EXTENSION)))
                out[key] = text;
            else if (key == "app.version" && version(text))
                out[key] = text;
            else
                out[key] = safe_string(text);
        }
    }
    // Stands outside the loop, so a "url" string is reduced to its origin even when the policy
    // does not list the key or it sorts after the 128th member. It replaces whatever the loop
    // stored under that key.
    if (auto url = value.find("url"); url != value.end() && url->is_string())
        out["url"] = url_origin(url->get_ref<const std::string &>());
    return out;
}

std::string url_origin(std::string_view text) {
    auto url = platform::util::Url::parse(text);
    if (!url || !url->host()) return std::string(REDACTED);
    bool allowed = false;
    // The whole host must be equal, so a subdomain of a listed host does not match.
    for (auto host : ALLOWED_HOSTS) allowed = allowed || *url->host() == host;
    if (!allowed || (url->scheme() != "http" && url->scheme() != "https")) return std::string(REDACTED);
    return url->origin();
}

// Accepts exactly three dot-separated runs of digits after an optional release prefix. "4.1.21"
// gives 4, 1 and 21 and passes; "4.1" ends with two parts, and "4.1." fails on its empty last
// part. The length limit applies to what remains once the prefix is gone.
bool version(std::string_view text) {
    if (text.starts_with(RELEASE_PREFIX)) text.remove_prefix(RELEASE_PREFIX.size());
    if (text.size() > MAX_VERSION_BYTES) return false;
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!is_digit(c)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

bool is_hex_address(const Json &value) {
    if (!value.is_string()) return false;
    const std::string &text = value.get_ref<const std::string &>();
    // 18 bytes are "0x" plus 16 digits, the width of a 64-bit address.
    if (text.size() < 2 || text.size() > 18 || !text.starts_with("0x")) return false;
    for (std::size_t i = 2; i < text.size(); ++i)
        if (!is_hex_digit(text[i])) return false;
    return true;
}

bool is_identifier(const Json &value) {
    if (!value.is_string()) return false;
    const std::string &text = value.get_ref<const std::string &>();
    // A hyphenated UUID, 36 characters long, fits within these limits.
    if (text.size() < 16 || text.size() > 64) return false;
    for (char c : text)
        if (!is_hex_digit(c) && c != '-') return false;
    return true;
}

namespace {

bool is_hex_of_length(const Json &value, std::size_t length) {
    if (!value.is_string()) return false;
    const std::string &text = value.get_ref<const std::string &>();
    if (text.size() != length) return false;
    for (char c : text)
        if (!is_hex_digit(c)) return false;
    return true;
}

}  // namespace

bool is_event_id(const Json &value) { return is_hex_of_length(value, 32); }

bool is_trace_id(const Json &value) { return is_hex_of_length(value, 32); }

bool is_span_id(const Json &value) { return is_hex_of_length(value, 16); }

bool is_rfc3339(std::string_view text) { return platform::util::parse_rfc3339_instant(text).has_value(); }

bool is_report_time(const Json &value) {
    if (value.is_number()) return std::isfinite(value.get<double>());
    return value.is_string() && is_rfc3339(value.get_ref<const std::string &>());
}

}  // namespace observability::privacy
