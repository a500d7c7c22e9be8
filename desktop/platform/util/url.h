// Absolute URLs by the WHATWG URL rules, as far as this program reads URLs:
// base addresses from the environment, deep links of its own scheme,
// navigations of its webviews, sign-in callbacks and report URLs cut to
// their origin. Every component is kept in its serialised form, so the
// accessors answer what a browser's URL object answers.
//
// Not covered, and refused as parse failures: relative references (there is
// no base URL), host names with non-ASCII characters (they would need IDNA
// processing), and the Windows drive-letter quirks of "file:" URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::util {

class Url {
public:
    static std::optional<Url> parse(std::string_view text);

    // The full serialisation, as the URL object's `href`.
    std::string href() const;
    // The scheme in lower case, without ":" ("https").
    const std::string &scheme() const { return scheme_; }
    const std::string &username() const { return username_; }
    const std::string &password() const { return password_; }
    // The serialised host: lower-case domain, dotted IPv4, bracketed IPv6, or
    // an opaque host; none when the URL has no host ("mailto:x").
    const std::optional<std::string> &host() const { return host_; }
    // The port when one is given and is not the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port given, or else the scheme's default (none for other schemes).
    std::optional<std::uint16_t> port_or_default() const;
    // The path as the URL object's `pathname`.
    const std::string &path() const { return path_; }
    // Query without "?"; none when there is no "?" (an empty query is "").
    const std::optional<std::string> &query() const { return query_; }
    // Fragment without "#"; none when there is no "#".
    const std::optional<std::string> &fragment() const { return fragment_; }

    // "http", "https", "ws", "wss", "ftp" and "file" follow the special rules.
    bool is_special() const;
    // ASCII serialisation of the origin: scheme "://" host [":" port] for
    // http, https, ws, wss and ftp; "null" for every other scheme.
    std::string origin() const;
    // The query read as form data (name-value pairs, decoded).
    std::vector<std::pair<std::string, std::string>> query_pairs() const;

    bool operator==(const Url &other) const { return href() == other.href(); }

private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Decodes "%XX" sequences into bytes; a "%" not followed by two hexadecimal
// digits stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: pairs split on "&", name and value at the
// first "=", "+" read as a space, then percent-decoded. Empty pieces skipped.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

// The inverse, as a browser's URLSearchParams writes it.
std::string form_encode(const std::vector<std::pair<std::string, std::string>> &pairs);

}  // namespace platform::util
