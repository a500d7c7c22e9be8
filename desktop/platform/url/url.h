// Absolute URLs parsed and serialised by the rules of the WHATWG URL
// Standard, for what reports need of them: scheme and host normalisation
// (lower case, IDNA, IPv4 forms, default ports dropped), dot segments
// resolved, and the origin. Relative references are not resolved: without a
// base, a text that is no absolute URL does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised host ("[::1]" for IPv6)
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::string path;                   // serialised path ("/a/b", or an opaque path)
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;  // without "#"

    static std::optional<Url> parse(std::string_view input);

    bool is_special() const;
    std::string serialize() const;
    // "scheme://host[:port]" for http(s), ws(s) and ftp URLs; none otherwise
    // (the standard's opaque origin).
    std::optional<std::string> origin() const;
};

}  // namespace platform::url
