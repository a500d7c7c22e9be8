/*
 * Parses absolute URLs into normalised, percent-encoded parts, writes them back as text, and
 * converts form-encoded queries to and from name and value pairs. Parsing cleans the input, reads
 * the scheme, cuts off fragment and query, then reads the authority and resolves the path; whether
 * the scheme is in the special list steers almost every later step. Hosts go through one function
 * that chooses between IPv6, IPv4 and names and returns the canonical spelling. Default ports are
 * dropped while parsing, so serialising and comparing origins need no further clean-up.
 */
#include "platform/util/url.h"

#include <array>
#include <cctype>
#include <string_view>

#include "platform/util/text.h"

namespace platform::util {

namespace {

// For these schemes a backslash counts as a slash, a non-file URL needs a host, and the path is
// never empty. Entries are lower case, so the scheme must be lowered before the lookup.
constexpr std::string_view SPECIAL[] = {"ftp", "file", "http", "https", "ws", "wss"};

// Schemes without an entry, "file" among them, yield none; Url::origin relies on this to tell
// which schemes have a real origin.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    for (auto s : SPECIAL) {
        if (s == scheme) return true;
    }
    return false;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// The caller must have checked the character with is_hex; anything else gives a meaningless
// number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (ascii_lower(c) - 'a') + 10;
}

// The percent-encode sets of the URL rules; bytes outside printable ASCII are
// always encoded.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The larger sets build on the smaller: userinfo includes path, which includes query. "%" is in
// none of them, so escapes already in the input pass through and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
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
    return true;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: U+00E9 is written
// as "%C3%A9".
std::string encode(std::string_view text, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// ---- hosts ----

std::optional<std::string> parse_ipv6(std::string_view in) {
    // Takes the text between the brackets and returns the canonical form with the brackets.
    // `piece` is the next slot to fill, and slots never written stay zero.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0, p = 0;
    std::optional<std::size_t> compress;
    // Gives -1 past the end, so looking ahead needs no separate bounds check.
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // `compress` is the slot just after the "::". The "::" itself takes up one slot, so it
        // stands for at least one zero piece.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex were really the first decimal part of an IPv4 tail, so
            // the cursor goes back to read them again.
            p -= length;
            // The tail fills two pieces, so at most six may come before it.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> part;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) < '0' || at(p) > '9') return std::nullopt;
                while (at(p) >= '0' && at(p) <= '9') {
                    const unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!part) {
                        part = digit;
                    } else if (*part == 0) {
                        // A part that began with 0 may not go on, so "01" is refused while "0" is
                        // fine.
                        return std::nullopt;
                    } else {
                        part = *part * 10 + digit;
                    }
                    if (*part > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by another piece or by the second colon of "::", so
            // "1:" is refused.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces written after "::" to the end, last one first, leaving zeros in the
        // gap. For "::1", `compress` is 1 and the value sits in slot 1; one swap brings it to slot
        // 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialise, compressing the first longest run of two or more zero pieces.
    std::size_t best_start = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // After the first piece a ":" has already been written, so one more completes the
            // "::". 1:0:0:0:0:0:0:2 comes out as "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece_text;
        unsigned v = address[i];
        do {
            piece_text.insert(piece_text.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece_text;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// One part of an IPv4 address in decimal, octal ("0…") or hex ("0x…").
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare "0x" counts as zero.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) {
            d = hex_value(c);
        } else if (c >= '0' && c <= '9' && c - '0' < radix) {
            d = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
        // The cap is about 2^40, above the largest limit parse_ipv4 allows (2^32), so a capped
        // value is still refused there, and one more step times 16 cannot overflow 64 bits.
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: too large anyway
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back(). The parts are views
// into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number fills all the bytes the others leave over. For "127.1" the limit is 256^3,
    // and 1 + (127 << 24) prints as 127.0.0.1.
    std::uint64_t limit = 1;
    for (std::size_t i = numbers.size(); i < 5; ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

bool forbidden_host(unsigned char c) {
    switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails here too, so the substr below has both brackets to remove.
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Hosts of other schemes are kept as written apart from encoding: no lowering of case, no
    // decoding and no IPv4 reading.
    if (!special) {
        for (char ch : input) {
            if (forbidden_host(static_cast<unsigned char>(ch))) return std::nullopt;
        }
        return encode(input, EncodeSet::c0);
    }
    // Decoding comes before the checks, so an escaped delimiter such as "%2F" is judged as "/" and
    // refused, while "ex%61mple.com" becomes "example.com". A "%" that is still there afterwards
    // is refused as well.
    std::string domain = percent_decode(input);
    for (char &ch : domain) {
        const auto c = static_cast<unsigned char>(ch);
        // Non-ASCII names would need IDNA mapping, which this parser leaves out.
        if (c >= 0x7F || c < 0x20 || c == '%' || forbidden_host(c)) return std::nullopt;
        ch = ascii_lower(ch);
    }
    if (domain.empty()) return std::nullopt;
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// A dot may also be written "%2e" in either case; both helpers accept it so that an encoded dot
// segment is resolved like a plain one.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    const std::string lower = ascii_lower(s);
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are removed.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // The views taken below point into this copy, so it must stay alive and unchanged until
    // parsing ends; the Url keeps only strings of its own.
    std::string input;
    input.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }

    Url url;
    std::size_t colon = 0;
    // A scheme is required, so relative references are refused.
    if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
    while (colon < input.size() && input[colon] != ':') {
        const char c = input[colon];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        ++colon;
    }
    if (colon == input.size()) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        url.scheme_.push_back(ascii_lower(input[i]));
    }
    std::string_view rest = std::string_view(input).substr(colon + 1);
    const bool special = is_special_scheme(url.scheme_);
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

    // Split off fragment and query first; neither takes part in what follows.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment_ = encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query_ = encode(rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
        rest = rest.substr(0, question);
    }

    // A special scheme has an authority even without slashes: "http:example.com" names a host.
    // Others need exactly "//" for one.
    const bool has_authority =
        special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/');
    if (has_authority) {
        // A file URL takes its host only after two separators, otherwise the rest is all path.
        // There is no port or credentials here: ":" and "@" are forbidden in the host and refuse
        // the URL.
        if (url.scheme_ == "file") {
            if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
                rest.remove_prefix(2);
                std::size_t end = 0;
                while (end < rest.size() && !is_sep(rest[end])) ++end;
                auto host = parse_host(rest.substr(0, end), true);
                if (end == 0) {
                    host = std::string();
                } else if (!host) {
                    return std::nullopt;
                }
                url.host_ = *host == "localhost" ? std::string() : *host;
                rest.remove_prefix(end);
            } else {
                url.host_ = std::string();
            }
        } else {
            if (special) {
                while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
            } else {
                rest.remove_prefix(2);
            }
            std::size_t end = 0;
            while (end < rest.size() && !is_sep(rest[end])) ++end;
            std::string_view authority = rest.substr(0, end);
            rest.remove_prefix(end);
            bool had_credentials = false;
            // The last "@" ends the credentials and earlier ones belong to them: "a@b@host" gives
            // the user name "a%40b". Within them the first ":" starts the password, so a later one
            // is encoded as part of it.
            if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
                had_credentials = true;
                const std::string_view userinfo = authority.substr(0, at);
                const auto split = userinfo.find(':');
                url.username_ = encode(userinfo.substr(0, split), EncodeSet::userinfo);
                if (split != std::string_view::npos) {
                    url.password_ = encode(userinfo.substr(split + 1), EncodeSet::userinfo);
                }
                authority = authority.substr(at + 1);
            }
            // The port starts at the first ":" outside brackets.
            std::size_t host_end = 0;
            bool in_brackets = false;
            for (; host_end < authority.size(); ++host_end) {
                const char c = authority[host_end];
                if (c == '[') in_brackets = true;
                if (c == ']') in_brackets = false;
                if (c == ':' && !in_brackets) break;
            }
            const std::string_view host_text = authority.substr(0, host_end);
            if (host_text.empty()) {
                if (special || had_credentials || host_end < authority.size()) return std::nullopt;
                url.host_ = std::string();
            } else {
                auto host = parse_host(host_text, special);
                if (!host) return std::nullopt;
                url.host_ = std::move(*host);
            }
            if (host_end < authority.size()) {
                const std::string_view port = authority.substr(host_end + 1);
                if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
                if (!port.empty()) {
                    std::uint32_t value = 0;
                    for (char c : port) {
                        value = value * 10 + static_cast<std::uint32_t>(c - '0');
                        // Checked after each digit, so a long run of digits is refused before the
                        // value can overflow.
                        if (value > 65535) return std::nullopt;
                    }
                    if (default_port(url.scheme_) != value) url.port_ = static_cast<std::uint16_t>(value);
                }
            }
        }
    } else if (rest.empty() || rest.front() != '/') {
        url.opaque_path_ = true;
        url.path_ = encode(rest, EncodeSet::c0);
        return url;
    }

    // Hierarchical path: segments, with "." and ".." resolved.
    std::vector<std::string> segments;
    // A special URL without a path still gets one empty segment and so the path "/"; another
    // scheme with only a host keeps an empty path.
    if (!rest.empty() || special) {
        if (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
        std::size_t start = 0;
        for (;;) {
            std::size_t end = start;
            while (end < rest.size() && !is_sep(rest[end])) ++end;
            const std::string_view segment = rest.substr(start, end - start);
            const bool last = end >= rest.size();
            if (double_dot(segment)) {
                // At the root there is nothing to remove, so extra ".." segments have no effect.
                if (!segments.empty()) segments.pop_back();
                // A final dot segment names a directory, so an empty segment keeps the trailing
                // slash: "/a/b/.." becomes "/a/".
                if (last) segments.emplace_back();
            } else if (single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                segments.push_back(encode(segment, EncodeSet::path));
            }
            if (last) break;
            start = end + 1;
        }
    }
    for (const auto &segment : segments) url.path_ += "/" + segment;
    return url;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += "@";
        }
        out += *host_;
        if (port_) out += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Keeps a path that begins with an empty segment from reading as a host.
        out += "/.";
    }
    out += path_;
    // Query and fragment are tested for presence, not content, so a bare trailing "?" or "#"
    // survives.
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::origin() const {
    // "null" is the text for a URL without a usable origin, such as a file URL or a scheme with no
    // known port. Two such URLs give equal texts, so equality alone does not show a shared origin.
    if (!default_port(scheme_) || !host_) return "null";
    std::string out = scheme_ + "://" + *host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    return query_ ? form_decode(*query_) : std::vector<std::pair<std::string, std::string>>{};
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" not followed by two hex digits is kept as it is, so "100%" is unchanged. Each
        // escape is decoded once: "%2541" gives "%41". The result may hold any byte, including
        // zero and invalid UTF-8.
        if (text[i] == '%' && i + 2 < text.size() + 0 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        for (char &c : plus) {
            // Plus signs become spaces before percent-decoding, so that an escaped "%2B" still
            // yields a real plus.
            if (c == '+') c = ' ';
        }
        return percent_decode(plus);
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        // Empty pieces are skipped, so "a=1&&b" gives ("a", "1") and ("b", ""). Only the first "="
        // divides a piece; order and repeated names are kept.
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            pairs.emplace_back(decode(piece.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>> &pairs) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto encode_part = [](std::string_view s, std::string &out) {
        for (char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            // "&", "=", "+" and "%" fall outside this list and are escaped, so form_decode gets
            // back the same names and values.
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                out.push_back(ch);
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 0x0F]);
            }
        }
    };
    std::string out;
    for (const auto &[name, value] : pairs) {
        // Each pair writes at least "=", so `out` is empty only before the first one, even when
        // names and values are empty.
        if (!out.empty()) out.push_back('&');
        encode_part(name, out);
        out.push_back('=');
        encode_part(value, out);
    }
    return out;
}

}  // namespace platform::util
