// Utilities: UUIDs, hashing and Base64, byte-level text helpers, RFC 3339
// times, base directories and URLs. The URL cases are checked against what a browser's URL parser
// answers (fixtures/url_vectors.json, made by tools/testing/make_url_vectors.mjs).
#include "platform/util/crypto.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "platform/util/url.h"
#include "platform/util/uuid.h"
#include "platform/util/xdg.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <string>

namespace util = platform::util;
using namespace std::chrono_literals;

namespace {

TEST(Text, Utf8WellFormednessAndRepair) {
    struct Case {
        const char *name;
        std::string bytes;
        bool valid;
        std::string repaired;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii and every sequence length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99", true,
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99"},
        {"empty", "", true, ""},
        {"overlong slash", "\xC0\xAF", false, fffd + fffd},
        {"overlong three-byte", "\xE0\x80\xAF", false, fffd + fffd + fffd},
        {"overlong four-byte", "\xF0\x82\x82\xAC", false, fffd + fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"lead byte F5", "\xF5\x80\x80\x80", false, fffd + fffd + fffd + fffd},
        {"cut short", "ok\xE2\x82", false, "ok" + fffd + fffd},
        {"stray continuation", "\x80x", false, fffd + "x"},
        {"largest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(util::is_valid_utf8(c.bytes), c.valid) << c.name;
        EXPECT_EQ(util::to_valid_utf8(c.bytes), c.repaired) << c.name;
    }
}

TEST(Text, AsciiCaseWhiteSpaceAndTheLoggedForm) {
    EXPECT_EQ(util::ascii_lower("X11 Wayland ÄÖ"), "x11 wayland ÄÖ");
    EXPECT_TRUE(util::ascii_iequals("Retry-After", "retry-after"));
    EXPECT_FALSE(util::ascii_iequals("Retry-After", "retry-after:"));
    EXPECT_EQ(util::trim(" \t\r\n\v\fsink name \n"), "sink name");
    EXPECT_EQ(util::trim(" \t \n"), "");
    EXPECT_EQ(util::trim("\t 4.1 \r\n", " \t"), "4.1 \r\n");
    struct Case {
        std::string text;
        const char *quoted;
    };
    const Case cases[] = {
        {"plain é", R"("plain é")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\tb\r\n", R"("a\tb\r\n")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
        {"c1 \xC2\x85 nbsp \xC2\xA0", "\"c1 \\u{85} nbsp \xC2\xA0\""},
    };
    for (const auto &c : cases) EXPECT_EQ(util::debug_quoted(c.text), c.quoted) << c.text;
}

TEST(Uuid, NewIdsAreVersion4LowerCaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string text = util::new_uuid_v4_string();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesEveryTextualFormAndRefusesTheRest) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char *form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto parsed = util::Uuid::parse(form);
        ASSERT_TRUE(parsed) << form;
        EXPECT_EQ(parsed->to_string(), canonical) << form;
    }
    for (const char *bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
                            "67e55044_10b1_426f_9247_bb680e5fe0c8", "g7e55044-10b1-426f-9247-bb680e5fe0c8",
                            "67e5504-410b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
                            "not-a-uuid"}) {
        EXPECT_FALSE(util::Uuid::parse(bad)) << bad;
    }
}

TEST(Crypto, Sha256AndBase64MatchKnownValues) {
    EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    struct Case {
        std::string bytes, standard, url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(util::base64_encode(c.bytes), c.standard);
        EXPECT_EQ(util::base64url_encode(c.bytes), c.url);
        EXPECT_EQ(util::base64_decode(c.standard), c.bytes);
        EXPECT_EQ(util::base64url_decode(c.url), c.bytes);
    }
    EXPECT_EQ(util::base64url_decode("Zg=="), "f");  // padding tolerated on the URL form
    for (const char *bad : {"Zg", "Zg=", "Z===", "Zm9v!", "-_-_", "Zh=="}) {
        EXPECT_FALSE(util::base64_decode(bad)) << bad;
    }
    for (const char *bad : {"Z", "+/+/", "Zm9=v", "Zh"}) {
        EXPECT_FALSE(util::base64url_decode(bad)) << bad;
    }
}

TEST(Time, Rfc3339WritesUtcWithTheNumericOffset) {
    const util::WallTime base = util::from_epoch_millis(1'714'566'645'000);  // 2024-05-01T12:30:45Z
    struct Case {
        std::chrono::nanoseconds extra;
        util::Fraction fraction;
        const char *text;
    };
    const Case cases[] = {
        {0ns, util::Fraction::automatic, "2024-05-01T12:30:45+00:00"},
        {120ms, util::Fraction::automatic, "2024-05-01T12:30:45.120+00:00"},
        {123400us, util::Fraction::automatic, "2024-05-01T12:30:45.123400+00:00"},
        {1ns, util::Fraction::automatic, "2024-05-01T12:30:45.000000001+00:00"},
        {0ns, util::Fraction::millis, "2024-05-01T12:30:45.000+00:00"},
        {123456789ns, util::Fraction::millis, "2024-05-01T12:30:45.123+00:00"},
        {123456789ns, util::Fraction::micros, "2024-05-01T12:30:45.123456+00:00"},
        {123456789ns, util::Fraction::nanos, "2024-05-01T12:30:45.123456789+00:00"},
        {123456789ns, util::Fraction::none, "2024-05-01T12:30:45+00:00"},
    };
    for (const auto &c : cases) {
        const auto time = base + std::chrono::duration_cast<util::WallTime::duration>(c.extra);
        EXPECT_EQ(util::rfc3339_utc(time, c.fraction), c.text);
    }
    EXPECT_EQ(util::rfc3339_utc(util::from_epoch_millis(-1)), "1969-12-31T23:59:59.999+00:00");
}

TEST(Time, Rfc3339ReadsOffsetsAndRefusesBadFields) {
    const auto expect_millis = [](const char *text, std::int64_t millis) {
        auto parsed = util::parse_rfc3339(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(util::epoch_millis(*parsed), millis) << text;
    };
    expect_millis("2024-05-01T12:30:45Z", 1'714'566'645'000);
    expect_millis("2024-05-01t12:30:45.5z", 1'714'566'645'500);
    expect_millis("2024-05-01 14:30:45.250+02:00", 1'714'566'645'250);
    expect_millis("2024-05-01T07:00:45-05:30", 1'714'566'645'000);
    expect_millis("2024-02-29T00:00:00+00:00", 1'709'164'800'000);
    expect_millis("1970-01-01T00:00:00.0000000001Z", 0);
    auto round_trip = util::parse_rfc3339("2024-05-01T12:30:45.123456789+00:00");
    ASSERT_TRUE(round_trip);
    EXPECT_EQ(util::rfc3339_utc(*round_trip), "2024-05-01T12:30:45.123456789+00:00");
    for (const char *bad : {"", "2024-05-01", "2024-05-01T12:30:45", "2024-13-01T00:00:00Z",
                            "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
                            "2024-05-01T12:30:45.Z", "2024-05-01T12:30:45+0200", "2024-05-01T12:30:45Z ",
                            "2024-5-01T12:30:45Z"}) {
        EXPECT_FALSE(util::parse_rfc3339(bad)) << bad;
    }
}

TEST(Time, Rfc3339KeepsYearsBeyondTheNanosecondClock) {
    // A WallTime ends in 1677 and 2262; the instant holds every RFC 3339 year,
    // and the WallTime reader refuses rather than wraps.
    struct Case {
        const char *text;
        std::int64_t seconds;
        bool fits_wall_time;
    };
    const Case cases[] = {
        {"2300-01-01T00:00:00Z", 10'413'792'000, false},
        {"9999-12-31T23:59:59.999999999+00:00", 253'402'300'799, false},
        {"0000-01-01T00:00:00Z", -62'167'219'200, false},
        {"1600-01-01T00:00:00Z", -11'676'096'000, false},
        {"2262-04-11T23:47:16.854775807Z", 9'223'372'036, true},
        {"2262-04-11T23:47:16.854775808Z", 9'223'372'036, false},
        {"1677-09-21T00:12:43.145224192Z", -9'223'372'037, true},
    };
    for (const auto &c : cases) {
        const auto instant = util::parse_rfc3339_instant(c.text);
        ASSERT_TRUE(instant) << c.text;
        EXPECT_EQ(instant->seconds, c.seconds) << c.text;
        EXPECT_EQ(util::parse_rfc3339(c.text).has_value(), c.fits_wall_time) << c.text;
    }
}

TEST(Time, Rfc2822ReadsHttpDatesAndRefusesBadFields) {
    const auto expect_seconds = [](const char *text, std::int64_t seconds) {
        auto parsed = util::parse_rfc2822(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(util::epoch_millis(*parsed), seconds * 1000) << text;
    };
    expect_seconds("Wed, 21 Oct 2015 07:28:00 GMT", 1'445'412'480);
    expect_seconds("21 Oct 2015 07:28 +0000", 1'445'412'480);
    expect_seconds("Wed, 21 oct 2015 09:28:00 +0200", 1'445'412'480);
    expect_seconds("  Wed,21 Oct 2015 03:28:00 EDT ", 1'445'412'480);
    expect_seconds("Thu, 1 Jan 70 00:00:00 UT", 0);
    expect_seconds("Mon, 29 Feb 2016 00:00:00 GMT", 1'456'704'000);
    for (const char *bad : {"", "soon", "Wed, 21 Oct 2015", "Wed 21 Oct 2015 07:28:00 GMT", "Xyz, 21 Oct 2015 07:28:00 GMT",
                            "21 Foo 2015 07:28:00 GMT", "29 Feb 2015 00:00:00 GMT", "21 Oct 2015 24:00:00 GMT",
                            "21 Oct 2015 07:28:00", "21 Oct 2015 07:28:00 +01", "21 Oct 2015 07:28:00 GMT x",
                            "2015-10-21T07:28:00Z"}) {
        EXPECT_FALSE(util::parse_rfc2822(bad)) << bad;
    }
}

TEST(Crypto, Sha256FedInPiecesMatchesOneShotAndStartsOver) {
    const std::string data(100'003, 'q');
    util::Sha256 hasher;
    for (std::size_t at = 0; at < data.size(); at += 4096) hasher.update(std::string_view(data).substr(at, 4096));
    EXPECT_EQ(hasher.finish_hex(), util::sha256_hex(data));
    EXPECT_EQ(hasher.finish_hex(), util::sha256_hex(""));
}


TEST(Time, EpochMillisRoundsTowardsThePast) {
    EXPECT_EQ(util::epoch_millis(util::WallTime{} + 1500us), 1);
    EXPECT_EQ(util::epoch_millis(util::WallTime{} - 1500us), -2);
}

TEST(Time, TimesBeyondTheClockAreRefusedOrHeldNeverWrapped) {
    const std::int64_t last = util::WallTime::max().time_since_epoch().count();
    const std::int64_t first = util::WallTime::min().time_since_epoch().count();
    const auto nanos_of = [](util::WallTime t) { return t.time_since_epoch().count(); };
    struct Case {
        const char *name;
        util::Instant instant;
        std::optional<std::int64_t> exact;  // nanoseconds, when a WallTime holds it
        std::int64_t clamped;
    };
    const Case cases[] = {
        {"epoch", {0, 0}, 0, 0},
        {"last nanosecond", {9'223'372'036, 854'775'807}, last, last},
        {"one past the last", {9'223'372'036, 854'775'808}, std::nullopt, last},
        {"year 9999", {253'402'300'799, 0}, std::nullopt, last},
        {"first nanosecond", {-9'223'372'037, 145'224'192}, first, first},
        {"one before the first", {-9'223'372'037, 145'224'191}, std::nullopt, first},
        {"year 0", {-62'167'219'200, 0}, std::nullopt, first},
        {"largest seconds", {std::numeric_limits<std::int64_t>::max(), 999'999'999}, std::nullopt, last},
        {"smallest seconds", {std::numeric_limits<std::int64_t>::min(), 0}, std::nullopt, first},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto exact = util::to_wall_time(c.instant);
        ASSERT_EQ(exact.has_value(), c.exact.has_value());
        if (exact) EXPECT_EQ(nanos_of(*exact), *c.exact);
        EXPECT_EQ(nanos_of(util::to_wall_time_clamped(c.instant)), c.clamped);
    }

    // Seconds with a fraction, as crash reports carry them.
    struct Seconds {
        double value;
        std::optional<std::pair<std::int64_t, std::int32_t>> instant;
    };
    const Seconds numbers[] = {
        {1700000000.25, {{1'700'000'000, 250'000'000}}},
        {-1.5, {{-2, 500'000'000}}},
        {0.9999996, {{1, 0}}},
        {1e11, {{100'000'000'000, 0}}},
        {9.2e18, {{9'200'000'000'000'000'000, 0}}},
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto &n : numbers) {
        SCOPED_TRACE(n.value);
        const auto instant = util::instant_from_seconds(n.value);
        ASSERT_EQ(instant.has_value(), n.instant.has_value());
        if (instant) EXPECT_EQ(std::make_pair(instant->seconds, instant->nanos), *n.instant);
    }
    EXPECT_FALSE(util::to_wall_time(*util::instant_from_seconds(1e11)));  // year 5138

    EXPECT_EQ(nanos_of(util::from_epoch_millis(std::numeric_limits<std::int64_t>::max())), last);
    EXPECT_EQ(nanos_of(util::from_epoch_millis(std::numeric_limits<std::int64_t>::min())), first);
    EXPECT_EQ(util::epoch_millis(util::from_epoch_millis(-1'500)), -1'500);

    // An HTTP date keeps its year as an instant; as a WallTime it is refused.
    const auto far = util::parse_rfc2822_instant("Fri, 31 Dec 9999 23:59:59 GMT");
    ASSERT_TRUE(far);
    EXPECT_EQ(far->seconds, 253'402'300'799);
    EXPECT_FALSE(util::parse_rfc2822("Fri, 31 Dec 9999 23:59:59 GMT"));
    EXPECT_FALSE(util::parse_rfc2822("1 Jan 1000 00:00:00 GMT"));
}

// Sets or clears one environment variable for the length of a scope.
class EnvVar {
public:
    EnvVar(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

TEST(Xdg, ReadsTheEnvironmentOnEveryCall) {
    EnvVar home("HOME", "/home/tester");
    {
        EnvVar config("XDG_CONFIG_HOME", "/tmp/cfg");
        EnvVar data("XDG_DATA_HOME", nullptr);
        EnvVar cache("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored
        EnvVar runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(util::xdg::config_dir(), std::filesystem::path("/tmp/cfg"));
        EXPECT_EQ(util::xdg::data_dir(), std::filesystem::path("/home/tester/.local/share"));
        EXPECT_EQ(util::xdg::cache_dir(), std::filesystem::path("/home/tester/.cache"));
        EXPECT_EQ(util::xdg::runtime_dir(), std::filesystem::path("/run/user/1000"));
    }
    EnvVar config("XDG_CONFIG_HOME", "");
    EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(util::xdg::config_dir(), std::filesystem::path("/home/tester/.config"));
    EXPECT_EQ(util::xdg::runtime_dir(), std::nullopt);
}

nlohmann::json load_vectors() {
    const char *source = std::getenv("QUILLORY_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/desktop/tests/fixtures/url_vectors.json");
    return nlohmann::json::parse(in);
}

TEST(Url, MatchesTheBrowserParserOnEveryVector) {
    const auto vectors = load_vectors();
    ASSERT_GT(vectors["urls"].size(), 50u);
    for (const auto &v : vectors["urls"]) {
        const std::string input = v["input"];
        SCOPED_TRACE("input: " + input);
        auto url = util::Url::parse(input);
        if (v.contains("failure")) {
            EXPECT_FALSE(url) << "parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), v["href"]);
        EXPECT_EQ(url->scheme() + ":", v["protocol"]);
        EXPECT_EQ(url->username(), v["username"]);
        EXPECT_EQ(url->password(), v["password"]);
        EXPECT_EQ(url->host().value_or(""), v["hostname"]);
        EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", v["port"]);
        EXPECT_EQ(url->path(), v["pathname"]);
        EXPECT_EQ(url->query().value_or("").empty() ? "" : "?" + *url->query(), v["search"]);
        EXPECT_EQ(url->fragment().value_or("").empty() ? "" : "#" + *url->fragment(), v["hash"]);
        EXPECT_EQ(url->origin(), v["origin"]);
        // What we write reads back the same.
        auto again = util::Url::parse(url->href());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->href(), url->href());
    }
}

TEST(Url, FormDecodingMatchesTheBrowser) {
    // The vectors are held by name: a range-for over a member of a temporary
    // would read freed memory once the temporary is gone.
    const auto vectors = load_vectors();
    ASSERT_GT(vectors["forms"].size(), 0u);
    for (const auto &v : vectors["forms"]) {
        const std::string input = v["input"];
        SCOPED_TRACE("input: " + input);
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto &pair : v["pairs"]) expected.emplace_back(pair[0], pair[1]);
        EXPECT_EQ(util::form_decode(input), expected);
    }
    EXPECT_EQ(util::form_encode({{"a b", "c&d=é"}, {"x", ""}}), "a+b=c%26d%3D%C3%A9&x=");
    EXPECT_EQ(util::percent_decode("%41%zz%4"), "A%zz%4");
}

TEST(Url, QueryPairsAndPortDefaults) {
    auto url = util::Url::parse("http://127.0.0.1:43123/callback?code=a%2Bb&state=x+y");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->query_pairs(),
              (std::vector<std::pair<std::string, std::string>>{{"code", "a+b"}, {"state", "x y"}}));
    EXPECT_EQ(url->port_or_default(), 43123);
    EXPECT_EQ(util::Url::parse("https://example.com/")->port_or_default(), 443);
    EXPECT_EQ(util::Url::parse("quillory://x/")->port_or_default(), std::nullopt);
}

}  // namespace
