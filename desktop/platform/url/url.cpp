/*
 * Splits an absolute URL into a Url and joins it back into text. Url::parse cleans the input,
 * reads the scheme, cuts fragment and query off the end, then chooses a route by scheme and
 * leading slashes. Hosts go through parse_host, which hands on to the IPv6, IDNA or IPv4 code;
 * paths go through parse_path or, when opaque, a plain encode. Pieces are stored already
 * normalised and percent-encoded, so serialize and origin only join them. A refusal at any step
 * makes the whole parse return nullopt.
 */
#include "platform/url/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace platform::url {
namespace {

// Also decides, through special, which schemes get backslash separators and domain hosts, and
// which URLs have an origin; a scheme added here changes all of that.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that passed is_hex: 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// '%' is in none of the sets, so escapes already in the input are kept and not encoded twice.
// Wider sets build on narrower ones: userinfo takes in path, which takes in query.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::c0: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    // The unsigned type matters: a negative char would reach snprintf as a negative int and print
    // more than two digits. "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        if (in_set(c, set)) {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// A "%" without two hex digits after it is kept as it stands, so "%4" passes through while "%41"
// gives "A". The result can hold any byte, NUL included, so checks on characters belong after this
// call.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// ---- IPv4 -----------------------------------------------------------------

std::vector<std::string_view> split(std::string_view text, char separator) {
    // Never returned empty: "" yields one empty part and "a..b" yields "a", "" and "b", so callers
    // may use back() at once. The views point into text and must not outlive it.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Tells parse_host that a host must be an IPv4 address: once the last label looks numeric, the
// host is parsed as one or refused, not kept as a name. "1.2.3.4." counts because one trailing dot
// is dropped, and so does "a.0x1f".
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
    // A bare "0x" passes too, since the loop meets no wrong digit; ipv4_number reads it as 0.
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!is_hex(c)) return false;
        return true;
    }
    return false;
}

// The prefix picks the radix: "0x1f" is 31, "017" is 15 and "17" is 17. A digit outside the radix,
// such as the 8 in "08", gives nullopt.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // A value past this bound exceeds every limit in parse_ipv4, so the address is refused
        // there although the remaining characters go unread.
        if (value > 0xffffffffull * 256) return value;  // already too large; stop growing
    }
    return value;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        if (part.empty()) return std::nullopt;
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The limit shrinks as parts are added: 2^32 for one part, 2^24 for two, 256 for four. The
    // shift needs one to four numbers, which the checks above ensure.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- IPv6 -----------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view input) {
    // Filled from the front while reading; pieces after a "::" move to the end later, and the gap
    // keeps these zeros.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    // Index of the first piece after "::", or -1 while none has been seen.
    int compress = -1;
    std::size_t i = 0;
    // Reading past the end gives NUL, which is no hex digit, colon or dot, so the tests below need
    // no bounds checks.
    const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') return std::nullopt;
        i = 2;
        // The "::" uses up a piece itself, so it stands for at least one zero: "1:2:3:4:5:6:7::8"
        // is refused for having too many pieces.
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8) return std::nullopt;
        if (at(i) == ':') {
            // With a second "::" it would be unclear how many zeros each one stands for.
            if (compress != -1) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(i))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hex but belong to a decimal number, so go back and read them
            // again.
            i -= static_cast<std::size_t>(length);
            // A dotted address fills two pieces, so index 6 is the last place it can start.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (i < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(i) == '.' && numbers_seen < 4)
                        ++i;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(i))) return std::nullopt;
                while (is_digit(at(i))) {
                    const int digit = at(i) - '0';
                    // -1 means no digit yet. A digit after a leading 0 is refused, so "0" passes
                    // and "01" fails.
                    if (ipv4_piece == -1)
                        ipv4_piece = digit;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + digit;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++i;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        // Only a colon or the end may follow a piece; the fifth digit of "12345" falls into the
        // refusing branch. A single colon at the very end is refused as well.
        if (at(i) == ':') {
            ++i;
            if (i >= input.size()) return std::nullopt;
        } else if (i < input.size()) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece++)] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces after "::" to the end, last one first. "::1" arrives with piece 2 and
    // compress 1, so one swap exchanges address[1] with address[7].
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialise with the longest run of two or more zero pieces compressed.
    int best = -1, best_length = 1;
    // Starting from a best length of 1 leaves a lone zero piece written as "0", and the strict
    // comparison keeps the first of equal runs. For 1:0:0:2:0:0:0:3 the run at index 4 wins with
    // length 3.
    for (int k = 0; k < 8;) {
        int run = 0;
        while (k + run < 8 && address[static_cast<std::size_t>(k + run)] == 0) ++run;
        if (run > best_length) {
            best = k;
            best_length = run;
        }
        k += run ? run : 1;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int k = 0; k < 8; ++k) {
        if (ignore0 && address[static_cast<std::size_t>(k)] == 0) continue;
        ignore0 = false;
        if (k == best) {
            // The piece before has already written one colon, so a second is enough unless the run
            // opens the address.
            out += k == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%x", address[static_cast<std::size_t>(k)]);
        out += buffer;
        if (k != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- hosts ----------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Checked on the decoded name, where a '%' is a leftover, as from "%25", and no longer an escape.
bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// ASCII text without the literal "xn--" is only lowered and never reaches ICU. Other text goes
// through UTS #46 mapping, which turns "bücher" into "xn--bcher-kva".
std::optional<std::string> domain_to_ascii(const std::string &domain) {
    bool plain = true;
    for (unsigned char c : domain) plain = plain && c < 0x80;
    if (plain && domain.find("xn--") == std::string::npos) {
        std::string out;
        for (char c : domain) out.push_back(lower(c));
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA *idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // A result too long for this buffer sets a failure status and is refused below rather than cut
    // short.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // Closed before the result is judged, so the returns below leave no handle open.
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by the standard's
    // non-strict processing.
    const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                             UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // ICU reports a malformed name in info.errors while status can still be a success, so both are
    // tested.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Brackets mean IPv6 under any scheme. Otherwise a non-special host is checked and encoded with
// its case kept, while a special one ends as lower-case ASCII or dotted IPv4.
std::optional<std::string> parse_host(std::string_view input, bool is_special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!is_special) {
        for (unsigned char c : input)
            if (forbidden_host_code_point(c)) return std::nullopt;
        return encode(input, EncodeSet::c0);
    }
    // Decoding comes first so that an escaped character is judged by what it stands for: "%2F"
    // turns into "/" and is refused below.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain_code_point(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- paths ----------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Lowering lets "%2E" and "%2e" match alike, so escaped dots resolve like plain ones.
bool is_double_dot(std::string_view s) {
    std::string l;
    for (char c : s) l.push_back(lower(c));
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Keeps a stack of segments: "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
std::string parse_path(std::string_view input, bool is_special) {
    std::vector<std::string> segments;
    auto separator = [&](char c) { return c == '/' || (is_special && c == '\\'); };
    if (input.empty()) return is_special ? "/" : "";
    if (separator(input.front())) input.remove_prefix(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i != input.size() && !separator(input[i])) continue;
        const std::string_view segment = input.substr(start, i - start);
        const bool last = i == input.size();
        if (is_double_dot(segment)) {
            // At the root there is nothing to pop, so a surplus ".." has no effect.
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(segment, EncodeSet::path));
        }
        start = i + 1;
    }
    std::string path;
    for (const auto &segment : segments) path += "/" + segment;
    return path;
}

}  // namespace

bool Url::is_special() const { return special(scheme); }

std::optional<Url> Url::parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are removed.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    Url url;
    std::size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        url.scheme.push_back(lower(input[i++]));
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    std::string_view rest = std::string_view(input).substr(i + 1);

    // Fragment and query come off the end first.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    const bool is_special_scheme = special(url.scheme);
    auto take_query = [&] {
        if (auto question = rest.find('?'); question != std::string_view::npos) {
            url.query =
                encode(rest.substr(question + 1), is_special_scheme ? EncodeSet::special_query : EncodeSet::query);
            rest = rest.substr(0, question);
        }
    };
    // Must follow the fragment cut, since a "?" after "#" belongs to the fragment. It also
    // shortens rest, which the code below takes to hold neither part.
    take_query();

    auto is_separator = [&](char c) { return c == '/' || (is_special_scheme && c == '\\'); };
    auto parse_authority = [&](std::string_view authority) -> bool {
        // The last "@" ends the user info and the first ":" inside it starts the password:
        // "a@b:c@h" gives username "a%40b", password "c" and host "h".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            const auto colon = userinfo.find(':');
            url.username = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
            authority = authority.substr(at + 1);
        }
        std::string_view host = authority;
        std::string_view port;
        const auto bracket = authority.rfind(']');
        const auto colon = authority.rfind(':');
        // A colon before "]" is part of an IPv6 address, so "[::1]" has no port while "[::1]:8080"
        // does.
        if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty()) {
            // An empty host is refused for special schemes, and for others when user info or a
            // port hangs on it. Storing "" rather than nothing makes serialize keep the "//".
            if (is_special_scheme || !url.username.empty() || !url.password.empty() || !port.empty()) return false;
            url.host = "";
            return true;
        }
        auto parsed = parse_host(host, is_special_scheme);
        if (!parsed) return false;
        url.host = std::move(*parsed);
        if (!port.empty()) {
            std::uint32_t value = 0;
            for (char c : port) {
                if (!is_digit(c)) return false;
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                // Tested after each digit, so value cannot overflow however long the port is.
                if (value > 65535) return false;
            }
            // An empty optional compares unequal to any number, so a scheme without a default
            // keeps its port; "http" with 80 stores none.
            if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
        return true;
    };

    if (url.scheme == "file") {
        // Set even when no host is written, so serialize still puts "//" before the path.
        url.host = "";
        if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = 0;
            while (end < rest.size() && !is_separator(rest[end])) ++end;
            const std::string_view host = rest.substr(0, end);
            if (!host.empty()) {
                // User info and ports are not split off on this route; a host text carrying either
                // makes parse_host fail.
                auto parsed = parse_host(host, true);
                if (!parsed) return std::nullopt;
                url.host = *parsed == "localhost" ? "" : *parsed;
            }
            rest.remove_prefix(end);
        }
        url.path = parse_path(rest, true);
        return url;
    }
    if (is_special_scheme) {
        while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        if (!parse_authority(rest.substr(0, end))) return std::nullopt;
        url.path = parse_path(rest.substr(end), true);
        return url;
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // find returns npos when there is no slash, and min turns that into the full length.
        const auto end = std::min(rest.find('/'), rest.size());
        if (!parse_authority(rest.substr(0, end))) return std::nullopt;
        url.path = parse_path(rest.substr(end), false);
        return url;
    }
    if (rest.starts_with("/")) {
        url.path = parse_path(rest, false);
        return url;
    }
    // Not split into segments, so dots and slashes in it stay as written.
    url.path = encode(rest, EncodeSet::c0);  // an opaque path
    return url;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        // A path starting with "//" and no host would be read back as an authority. The "/." in
        // front prevents that, and parse_path drops it again.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<std::string> Url::origin() const {
    // A file URL has a host but no default port, so it ends here too. User info is left out of the
    // result below.
    if (!default_port(scheme) || !host) return std::nullopt;
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

}  // namespace platform::url
