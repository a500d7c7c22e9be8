// The value rules, the allow-list policy and the fingerprint approval of the
// privacy filter, case by case.
#include "observability/privacy/privacy.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace privacy = observability::privacy;
using privacy::Json;

TEST(PrivacyPolicy, BuiltInDocumentReadsAndNamesThisProgramsOwnSources) {
    const privacy::Policy &policy = privacy::POLICY();
    EXPECT_EQ(policy.labels.size(), 124u);
    EXPECT_EQ(policy.values.size(), 150u);
    EXPECT_EQ(policy.keys.size(), 87u);
    EXPECT_EQ(policy.diagnosticNumbers.size(), 8u);
    EXPECT_EQ(policy.diagnosticEnums.size(), 6u);
    // Gathered at build time from the source trees, not written by hand.
    EXPECT_TRUE(policy.sources.contains("telemetry.cpp"));
    EXPECT_TRUE(policy.sources.contains("values.cpp"));
    EXPECT_TRUE(policy.functions.contains("sanitize_event_value"));
    EXPECT_TRUE(policy.functions.contains("classify_log_for_sentry"));
    EXPECT_FALSE(policy.functions.contains("if"));
    for (const auto &[key, range] : policy.diagnosticNumbers) EXPECT_TRUE(policy.keys.contains(key)) << key;
    for (const auto &[key, set] : policy.diagnosticEnums) EXPECT_TRUE(policy.keys.contains(key)) << key;
}

TEST(PrivacyPolicy, FirstLookupsFromManyThreadsSeeOneCompletePolicy) {
    std::vector<const privacy::Policy *> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &privacy::POLICY(); });
    for (auto &t : threads) t.join();
    for (auto *p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(PrivacyPolicy, ReaderRefusesMissingRepeatedAndMalformedMembers) {
    const std::string lists =
        R"("labels":[],"values":[],"keys":[],"sources":[],"functions":[],"diagnosticNumbers":{},"diagnosticEnums":{})";
    EXPECT_TRUE(privacy::parse_policy("{" + lists + R"(,"unknown":1} )"));
    struct Case {
        std::string document, error_part;
    };
    const std::vector<Case> cases = {
        {R"({"labels":[],"values":[],"keys":[],"sources":[],"functions":[],"diagnosticNumbers":{}})",
         "missing field `diagnosticEnums`"},
        {"{" + lists + R"(,"labels":[]})", "duplicate field `labels`"},
        {"{" + lists + "} x", ""},
        {R"({"labels":[1],"values":[],"keys":[],"sources":[],"functions":[],"diagnosticNumbers":{},"diagnosticEnums":{}})",
         "labels"},
        {R"({"labels":[],"values":[],"keys":[],"sources":[],"functions":[],"diagnosticNumbers":{"a":[1]},"diagnosticEnums":{}})",
         "two numbers"},
    };
    for (const auto &c : cases) {
        auto parsed = privacy::parse_policy(c.document);
        ASSERT_FALSE(parsed) << c.document;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
}

TEST(PrivacyValues, SafeStringPassesOnlyExactListEntries) {
    EXPECT_EQ(privacy::safe_string("storage.full"), "storage.full");
    EXPECT_EQ(privacy::safe_string("GET"), "GET");
    for (const char *text : {"Storage.full", " storage.full", "storage.full ", "", "get", "ada@example.org"})
        EXPECT_EQ(privacy::safe_string(text), "[redacted]") << text;
}

TEST(PrivacyValues, SafeDataKeepsOnlyAllowedKeysRangesAndEnumerations) {
    const Json input = {
        {"audio.rms", 0.5},          {"audio.input_gain", 12},   {"empty.streak", 4294967295ULL},
        {"http.method", "get"},      {"method", "GET"},          {"transcription.backend", "Cloud"},
        {"storage.operation", "history"}, {"diagnostic.module", "telemetry"}, {"app.version", "quillory@4.1.21"},
        {"reason", "Ada's laptop"},  {"success", true},          {"model", Json::object()},
        {"count", Json::array({1})}, {"status", nullptr},        {"password", "hunter2"},
        {"url", "http://localhost:1420/settings?token=abc"},
    };
    const Json expected = {
        {"audio.rms", 0.5},          {"audio.input_gain", 12},   {"empty.streak", 4294967295ULL},
        {"http.method", "[redacted]"}, {"method", "GET"},        {"storage.operation", "history"},
        {"diagnostic.module", "telemetry"}, {"app.version", "quillory@4.1.21"}, {"reason", "[redacted]"},
        {"success", true},           {"url", "http://localhost:1420"},
    };
    EXPECT_EQ(privacy::safe_data(input), expected);

    struct Case {
        const char *key;
        Json value;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"audio.rms", 1.5, false},          {"audio.rms", "0.5", false},      {"audio.input_gain", 1, true},
        {"audio.input_gain", 0.5, false},   {"audio.input_gain", 12.5, false}, {"empty.streak", 4294967296ULL, false},
        {"empty.streak", -1, false},        {"transcription.backend", "cloud", true},
        {"diagnostic.module", "recording_of_ada", true},  // kept, but as "[redacted]"
    };
    for (const auto &c : cases) {
        const Json out = privacy::safe_data(Json{{c.key, c.value}});
        EXPECT_EQ(out.contains(c.key), c.kept) << c.key << " = " << c.value.dump();
    }
    EXPECT_EQ(privacy::safe_data(Json{{"diagnostic.module", "recording_of_ada"}})["diagnostic.module"], "[redacted]");
    EXPECT_EQ(privacy::safe_data("text"), Json::object());
}

TEST(PrivacyValues, SafeDataVisitsAtMost128MembersButAlwaysJudgesTheUrl) {
    Json input = Json::object();
    // 200 members, every key allowed only where it is a real key: use "count"
    // style keys by padding numbers before allowed keys in byte order.
    for (int i = 0; i < 200; ++i) input["0pad" + std::to_string(1000 + i)] = i;
    input["success"] = true;  // sorts after every "0pad…" key: beyond the 128 visited
    input["url"] = "https://api.quillory.tandrel.com/v1/me";
    const Json out = privacy::safe_data(input);
    EXPECT_FALSE(out.contains("success"));
    EXPECT_EQ(out, (Json{{"url", "https://api.quillory.tandrel.com"}}));

    Json allowed = Json::object();
    for (const auto &key : privacy::POLICY().keys)
        if (!privacy::POLICY().number_range(key) && !privacy::POLICY().enum_values(key)) allowed[key] = 1;
    ASSERT_GT(allowed.size(), 60u);
    Json doubled = allowed;
    for (auto it = allowed.begin(); it != allowed.end(); ++it) doubled["0" + it.key()] = 1;  // unknown, counted
    EXPECT_EQ(privacy::safe_data(doubled).size(), 128u - allowed.size());
}

TEST(PrivacyValues, UrlOriginKeepsOnlySchemeHostAndPortOfAllowedHosts) {
    struct Case {
        const char *url, *origin;
    };
    const std::vector<Case> cases = {
        {"http://localhost:1420/path?q=1#f", "http://localhost:1420"},
        {"https://user:pw@app.quillory.tandrel.com/account", "https://app.quillory.tandrel.com"},
        {"https://quillory.tandrel.com:443/", "https://quillory.tandrel.com"},
        {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://evil.example.net/", "[redacted]"},
        {"https://quillory.tandrel.com.evil.net/", "[redacted]"},
        {"ftp://localhost/file", "[redacted]"},
        {"file:///home/ada/notes.txt", "[redacted]"},
        {"/relative/path", "[redacted]"},
        {"ada@example.org", "[redacted]"},
    };
    for (const auto &c : cases) EXPECT_EQ(privacy::url_origin(c.url), c.origin) << c.url;
}

TEST(PrivacyValues, VersionAcceptsThreeNumbersAfterAnOptionalPrefix) {
    for (const char *text : {"4.1.21", "quillory@4.1.21", "0.0.0"}) EXPECT_TRUE(privacy::version(text)) << text;
    for (const char *text : {"4.1", "4.1.21-beta", "4..21", "v4.1.21", "4.1.21.", "4.1.21.5", "",
                             "quillory@", "1.2.123456789012345678901234567890123456789"})
        EXPECT_FALSE(privacy::version(text)) << text;
}

TEST(PrivacyShapes, IdsAddressesAndTimes) {
    EXPECT_TRUE(privacy::is_hex_address("0x"));
    EXPECT_TRUE(privacy::is_hex_address("0x7f3A12bc"));
    EXPECT_FALSE(privacy::is_hex_address("0x12345678901234567"));
    EXPECT_FALSE(privacy::is_hex_address("7f3a12bc"));
    EXPECT_FALSE(privacy::is_hex_address(0x7f3a));
    EXPECT_TRUE(privacy::is_event_id("0123456789abcdef0123456789ABCDEF"));
    EXPECT_FALSE(privacy::is_event_id("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(privacy::is_event_id("0123456789abcdef-123456789abcdef"));
    EXPECT_FALSE(privacy::is_event_id(Json::object()));
    struct IdCase {
        const char *text;
        bool trace, span;
    };
    const IdCase ids[] = {
        {"4bf92f3577b34da6a3ce929d0e0e4736", true, false},
        {"00f067aa0ba902b7", false, true},
        {"ABCDEF0123456789", false, true},
        {"DE89370400440532013000", false, false},  // an IBAN is all letters and digits
        {"12345678901234567890", false, false},
        {"00f067aa-0ba902b7", false, false},
        {"4bf92f3577b34da6a3ce929d0e0e4736aa", false, false},
    };
    for (const auto &c : ids) {
        EXPECT_EQ(privacy::is_trace_id(c.text), c.trace) << c.text;
        EXPECT_EQ(privacy::is_span_id(c.text), c.span) << c.text;
    }
    for (const char *text : {"2026-12-16T21:00:00Z", "2026-12-16t21:00:00.123456+01:00", "2024-02-29T23:59:60-05:30"})
        EXPECT_TRUE(privacy::is_rfc3339(text)) << text;
    for (const char *text : {"2026-12-16", "2026-12-16T21:00:00", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                             "2026-12-16T24:00:00Z", "2026-12-16T21:00:00.Z", "2026-12-16T21:00:00+0100",
                             "2026-12-16T21:00:00Z and more", "yesterday"})
        EXPECT_FALSE(privacy::is_rfc3339(text)) << text;
}

TEST(PrivacyFingerprint, OnlyTheKnownShapesAreApproved) {
    const std::vector<Json> approved = {
        {"mic_no_samples"},
        {"ux", "storage.full"},
        {"http", "auth.refresh", "5xx"},
        {"http", "transcription.upload", "transport"},
        {"command", "start_recording", "{{ default }}"},
        {"command", "logout", "network.timeout"},
        {"diagnostic", "telemetry", "42", "transcription.run"},
    };
    for (const auto &value : approved) EXPECT_TRUE(privacy::approved_fingerprint(value)) << value.dump();
    const std::vector<Json> refused = {
        Json::array(),
        {"mic_no_samples", "x"},
        {"ux"},
        {"ux", "ada"},
        {"http", "auth.refresh", "503"},
        {"http", "evil", "5xx"},
        {"command", "start_recording", "ada"},
        {"diagnostic", "recording_of_ada", "42", "transcription.run"},
        {"diagnostic", "telemetry", "x12", "transcription.run"},
        {"diagnostic", "telemetry", "4294967296", "transcription.run"},
        {"diagnostic", "telemetry", 42, "transcription.run"},
        {"other", "a"},
        Json("mic_no_samples"),
        {"ux", "storage.full", "x", "y", "z"},
    };
    for (const auto &value : refused) EXPECT_FALSE(privacy::approved_fingerprint(value)) << value.dump();
}

TEST(PrivacyEvent, NonObjectInputYieldsTheBareDiagnostic) {
    const Json expected = {{"message", "Quillory diagnostic"}, {"tags", {{"telemetry.schema", "v2"}}}, {"extra", Json::object()}};
    for (const Json &input : {Json(42), Json("text"), Json::array(), Json()})
        EXPECT_EQ(privacy::sanitize_event_value(input), expected);
}

TEST(PrivacyEvent, IdsAndTimesPassOnlyInTheirRealForms) {
    struct Case {
        Json value;
        bool id_kept, time_kept;
    };
    const std::vector<Case> cases = {
        {"0123456789abcdef0123456789abcdef", true, false},
        {"2026-12-16T21:00:00.5+00:00", false, true},
        {1765900000.25, false, true},
        {Json{{"email", "ada@example.org"}}, false, false},
        {Json::array({"ada"}), false, false},
        {std::string(5000, 'a'), false, false},
        {true, false, false},
    };
    for (const auto &c : cases) {
        const Json out = privacy::sanitize_event_value(
            {{"event_id", c.value}, {"timestamp", c.value}, {"start_timestamp", c.value}});
        EXPECT_EQ(out.contains("event_id"), c.id_kept) << c.value.dump().substr(0, 40);
        EXPECT_EQ(out.contains("timestamp"), c.time_kept) << c.value.dump().substr(0, 40);
        EXPECT_EQ(out.contains("start_timestamp"), c.time_kept) << c.value.dump().substr(0, 40);
        const Json crumb = privacy::sanitize_breadcrumb_value({{"timestamp", c.value}});
        EXPECT_EQ(crumb.contains("timestamp"), c.time_kept) << c.value.dump().substr(0, 40);
    }
}

TEST(PrivacyEvent, ListsAreCutToTheirLimits) {
    Json input = {{"exception", {{"values", Json::array()}}},
                  {"threads", {{"values", Json::array()}}},
                  {"breadcrumbs", Json::array()},
                  {"spans", Json::array()},
                  {"stacktrace", {{"frames", Json::array()}}},
                  {"debug_meta", {{"images", Json::array()}}}};
    for (int i = 0; i < 300; ++i) {
        input["exception"]["values"].push_back({{"type", "Error"}});
        input["threads"]["values"].push_back({{"id", i}});
        input["breadcrumbs"].push_back({{"message", "test_ok"}});
        input["spans"].push_back({{"op", "http"}});
        input["stacktrace"]["frames"].push_back({{"lineno", i}});
        input["debug_meta"]["images"].push_back({{"type", "symbolic"}});
    }
    const Json out = privacy::sanitize_event_value(input);
    EXPECT_EQ(out["exception"]["values"].size(), 16u);
    EXPECT_EQ(out["threads"]["values"].size(), 32u);
    EXPECT_EQ(out["breadcrumbs"].size(), 200u);
    EXPECT_EQ(out["spans"].size(), 256u);
    EXPECT_EQ(out["stacktrace"]["frames"].size(), 128u);
    EXPECT_EQ(out["stacktrace"]["frames"][127]["lineno"], 127);
    EXPECT_EQ(out["debug_meta"]["images"].size(), 128u);
}

TEST(PrivacyBreadcrumb, RecordsThatCannotTakeTheRebuiltFormAreDropped) {
    platform::crash::Breadcrumb crumb;
    crumb.type = "default";
    crumb.category = "storage";
    crumb.message = "My doctor said the scan was fine";
    crumb.level = platform::crash::Level::warning;
    crumb.data = {{"storage.operation", "history"}, {"path", "/home/ada/diary.txt"}};
    auto rebuilt = privacy::sanitize_breadcrumb(crumb);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->message, "[redacted]");
    EXPECT_EQ(rebuilt->category, "storage");
    EXPECT_EQ(rebuilt->level, platform::crash::Level::warning);
    EXPECT_EQ(rebuilt->data, (Json{{"storage.operation", "history"}}));
}

}  // namespace
