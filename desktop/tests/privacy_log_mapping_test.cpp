// Which log records become breadcrumbs or events, what an event made from a
// record carries, the stable fingerprint and the cutting of noisy texts; and
// a record from a watched module followed all the way to the envelope.
#include "observability/privacy/privacy.h"
#include "platform/crash/client.h"
#include "startup/telemetry.h"

#include <gtest/gtest.h>

namespace {

namespace crash = platform::crash;
namespace telemetry = startup::telemetry;
using telemetry::LogLevel;
using telemetry::SentryOutcome;
using observability::privacy::Json;

// Builds a record with the two fields between message and line left empty, since these tests vary
// only the other four.
telemetry::LogRecord record(LogLevel level, std::string target, std::string message, std::uint32_t line) {
    telemetry::LogRecord r{level, std::move(target), std::move(message), {}, nullptr, line};
    return r;
}

TEST(LogMapping, ClassifiesByLevelTargetAndMessage) {
    struct Case {
        LogLevel level;
        const char *target, *message;
        SentryOutcome outcome;
    };
    // Debug and trace are dropped even for modules whose warnings count. Warnings become events
    // only for some targets, and errors from the platform targets stay breadcrumbs. The permission
    // text lowers a warning but not an error, whereas a full disk lowers both.
    const std::vector<Case> cases = {
        {LogLevel::debug, "quillory_desktop_lib::audio::capture", "x", SentryOutcome::ignore},
        {LogLevel::trace, "quillory_desktop_lib::auth", "x", SentryOutcome::ignore},
        {LogLevel::info, "curl", "x", SentryOutcome::breadcrumb},
        {LogLevel::info, "quillory_desktop_lib::auth", "x", SentryOutcome::breadcrumb},
        {LogLevel::warn, "quillory_desktop_lib::audio::capture::device", "lost", SentryOutcome::event},
        {LogLevel::warn, "quillory_desktop_lib::commands::settings", "lost", SentryOutcome::breadcrumb},
        {LogLevel::warn, "quillory_desktop_lib::authority", "x", SentryOutcome::event},
        {LogLevel::warn, "quillory_desktop_lib::injection", "Accessibility permissions not granted yet",
         SentryOutcome::breadcrumb},
        {LogLevel::error, "quillory_desktop_lib::injection", "Accessibility permissions not granted yet",
         SentryOutcome::event},
        {LogLevel::error, "quillory_desktop_lib::storage::io", "write failed: No space left on device (os error 28)",
         SentryOutcome::breadcrumb},
        {LogLevel::warn, "quillory_desktop_lib::auth", "No space left on device", SentryOutcome::breadcrumb},
        {LogLevel::error, "platform::http", "connection reset", SentryOutcome::breadcrumb},
        {LogLevel::error, "platform::audio::alsa", "xrun", SentryOutcome::breadcrumb},
        {LogLevel::error, "quillory_desktop_lib::commands::history", "broken", SentryOutcome::event},
        {LogLevel::warn, "platform::audio", "x", SentryOutcome::breadcrumb},
    };
    for (const auto &c : cases)
        EXPECT_EQ(telemetry::classify_log_for_sentry(c.level, c.target, c.message), c.outcome)
            << c.target << " / " << c.message;
}

TEST(LogMapping, EventsFromRecordsCarryTheDiagnosticTags) {
    auto mapping = telemetry::sentry_record_mapping(record(LogLevel::error, "quillory_desktop_lib::transcription", "whisper inference failed: model missing", 212));
    // get_if gives null when the mapping holds another alternative, so the assertion must come
    // before the first use of the pointer.
    auto *event = std::get_if<crash::Event>(&mapping);
    ASSERT_TRUE(event);
    // The tag keeps only the last part of the target; a target without colons, such as
    // "standalone" below, is used whole.
    EXPECT_EQ(event->tags.at("diagnostic.module"), "transcription");
    EXPECT_FALSE(event->tags.at("diagnostic.code").empty());
    EXPECT_EQ(event->extra.at("diagnostic.line"), 212);
    EXPECT_EQ(event->level, crash::Level::error);

    auto plain = telemetry::sentry_record_mapping(record(LogLevel::warn, "quillory_desktop_lib::injection", "x", 0));
    ASSERT_TRUE(std::holds_alternative<crash::Event>(plain));
    EXPECT_EQ(std::get<crash::Event>(plain).tags.at("diagnostic.module"), "injection");
    EXPECT_FALSE(std::get<crash::Event>(plain).extra.contains("diagnostic.line"));
    auto bare = telemetry::sentry_record_mapping(record(LogLevel::error, "standalone", "x", 0));
    EXPECT_EQ(std::get<crash::Event>(bare).tags.at("diagnostic.module"), "standalone");

    auto crumb = telemetry::sentry_record_mapping(record(LogLevel::info, "quillory_desktop_lib::auth", "signed in", 3));
    ASSERT_TRUE(std::holds_alternative<crash::Breadcrumb>(crumb));
    EXPECT_EQ(std::get<crash::Breadcrumb>(crumb).message, "signed in");
    // A breadcrumb keeps the full target as its category, unlike the shortened module tag of an
    // event.
    EXPECT_EQ(std::get<crash::Breadcrumb>(crumb).category, "quillory_desktop_lib::auth");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        telemetry::sentry_record_mapping(record(LogLevel::debug, "quillory_desktop_lib::auth", "x", 3))));
}

TEST(LogMapping, StableFingerprintRules) {
    using V = std::vector<std::string>;
    // The message decides here, although an endpoint tag is present too.
    EXPECT_EQ(telemetry::stable_sentry_fingerprint(std::string("No audio reached Quillory from mic"),
                                                   {{"http.endpoint", "sync"}}),
              V{"mic_no_samples"});
    EXPECT_EQ(telemetry::stable_sentry_fingerprint(std::string("x mic_no_samples y"), {}), V{"mic_no_samples"});
    // Without a message the failure kind can still give the fingerprint; the part before the dot
    // is not carried over.
    EXPECT_EQ(telemetry::stable_sentry_fingerprint(std::nullopt, {{"ux.failure_kind", "transcribe.mic_no_samples"}}),
              V{"mic_no_samples"});
    EXPECT_EQ(telemetry::stable_sentry_fingerprint(
                  std::nullopt, {{"http.endpoint", "auth.refresh"}, {"http.status_class", "5xx"}}),
              (V{"http", "auth.refresh", "5xx"}));
    // When both are present, the failure takes the place of the status class, so transport errors
    // group together whatever class was recorded.
    EXPECT_EQ(telemetry::stable_sentry_fingerprint(
                  std::string("x"),
                  {{"http.endpoint", "auth.refresh"}, {"http.status_class", "5xx"}, {"http.failure", "transport"}}),
              (V{"http", "auth.refresh", "transport"}));
    // An endpoint alone is too little: without a status class or a failure, no fingerprint is
    // made.
    EXPECT_FALSE(telemetry::stable_sentry_fingerprint(std::string("x"), {{"http.endpoint", "auth.refresh"}}));
    EXPECT_FALSE(telemetry::stable_sentry_fingerprint(std::string("x"), {}));
    EXPECT_FALSE(telemetry::stable_sentry_fingerprint(std::nullopt, {}));
}

TEST(LogMapping, NoisyTextsAreCutToWholeCharacters) {
    const std::string suffix = " [truncated html/long body]";
    // An empty result means that the text may stay as it is. 1,024 bytes is the last length left
    // alone; one more cuts the text to 300 characters plus the suffix.
    EXPECT_FALSE(telemetry::truncate_noisy_sentry_message(std::string(1024, 'a')));
    EXPECT_EQ(telemetry::truncate_noisy_sentry_message(std::string(1025, 'a')), std::string(300, 'a') + suffix);
    // This text is only 25 characters long, so it is marked for being HTML and not for its length,
    // and nothing of it is lost.
    EXPECT_EQ(telemetry::truncate_noisy_sentry_message("<!DOCTYPE html><p>502</p>"),
              "<!DOCTYPE html><p>502</p>" + suffix);
    std::string letters;
    // 600 letters of two bytes make 1,200 bytes, which passes the limit of 1,024 only if bytes are
    // counted. The cut, however, counts characters: 300 letters are the 600 bytes kept below, and
    // no letter is split.
    for (int i = 0; i < 600; ++i) letters += "\xC3\xA9";  // é
    EXPECT_EQ(telemetry::truncate_noisy_sentry_message(letters), letters.substr(0, 600) + suffix);
    EXPECT_FALSE(telemetry::truncate_noisy_sentry_message("short"));
}

TEST(LogMapping, BeforeSendFingerprintsBeforeCuttingThenRebuilds) {
    crash::Event event;
    event.event_id = "0123456789abcdef0123456789abcdef";
    // The marker begins at byte 2,000, far beyond the 300 characters that a cut keeps. The
    // fingerprint can therefore be found only if it is computed before the message is shortened.
    event.message = std::string(2000, 'x') + "mic_no_samples";
    crash::Exception exception;
    exception.type = "TypeError";
    exception.value = "<!doctype html>";
    event.exceptions.push_back(exception);
    auto sent = telemetry::before_send(event);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->fingerprint, std::vector<std::string>{"mic_no_samples"});
    // The two texts started out different, so finding them equal shows that both were replaced by
    // the same text.
    EXPECT_EQ(sent->exceptions.at(0).value, sent->message);
    EXPECT_EQ(sent->tags.at("telemetry.schema"), "v2");
}

// Keeps the privacy transport over an in-memory one, as the program does with
// its HTTPS transport.
class FilteredMemoryFactory final : public crash::TransportFactory {
public:
    // The wrapper passes on to the shared memory transport, so the test reads envelopes as they
    // look after filtering.
    std::shared_ptr<crash::Transport> create_transport(const crash::Options &options) override {
        return std::make_shared<observability::privacy::PrivacyTransport>(options.release, options.environment,
                                                                          memory);
    }
    // Created with the factory and not inside create_transport, so the test can reach the
    // envelopes through the factory afterwards.
    std::shared_ptr<crash::InMemoryTransport> memory = std::make_shared<crash::InMemoryTransport>();
};

TEST(LogMapping, WatchedModuleRecordsReachTheReportAsTheTableSays) {
    auto factory = std::make_shared<FilteredMemoryFactory>();
    crash::Options options;
    options.release = "quillory@4.1.21";
    options.environment = "production";
    options.transport_factory = factory;
    // The hooks are written into the options, so this must come before init receives them.
    telemetry::install_hooks(options);
    // Needs a name: an unnamed result would be destroyed at the end of this statement instead of
    // at the end of the test.
    auto guard = crash::init(options);

    // info from a watched module: a breadcrumb, carried by the next event.
    telemetry::forward_log_record(record(LogLevel::info, "quillory_desktop_lib::audio::capture", "stream.started", 10));
    // debug: nothing at all.
    telemetry::forward_log_record(record(LogLevel::debug, "quillory_desktop_lib::audio::capture", "frame 17", 11));
    // warn from a module that is not watched: a breadcrumb.
    telemetry::forward_log_record(record(LogLevel::warn, "quillory_desktop_lib::commands::settings", "slow save", 12));
    // Breadcrumbs send nothing by themselves; they wait for the next event.
    EXPECT_EQ(factory->memory->size(), 0u);
    // warn from a watched module: an event.
    telemetry::forward_log_record(record(LogLevel::warn, "quillory_desktop_lib::audio::capture", "device hw:CARD=Ada vanished", 212));
    // Waits up to a second for delivery, so the envelopes may be read only after this.
    ASSERT_TRUE(crash::flush(std::chrono::seconds(1)));

    const auto envelopes = factory->memory->envelopes();
    ASSERT_EQ(envelopes.size(), 1u);
    ASSERT_EQ(envelopes[0].items().size(), 1u);
    // std::get throws if the item is anything but an event, which would fail the test here.
    const Json sent = crash::to_json(std::get<crash::Event>(envelopes[0].items()[0]));
    EXPECT_EQ(sent["level"], "warning");
    // The module name passes only when this program has a source file of that name.
    const bool own_source = observability::privacy::POLICY().sources.contains("capture.cpp");
    EXPECT_EQ(sent["tags"]["diagnostic.module"], own_source ? "capture" : "[redacted]");
    EXPECT_TRUE(sent["tags"].contains("diagnostic.code"));
    EXPECT_EQ(sent["extra"]["diagnostic.line"], 212);
    // Searches the whole serialised event, so the device name from the message may not survive in
    // any field, tag or breadcrumb.
    EXPECT_EQ(sent.dump().find("Ada"), std::string::npos);
    const Json crumbs = sent["breadcrumbs"]["values"];
    // Three records came before the event, but the debug one left no trace. The other two appear
    // in the order in which they were logged.
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0]["level"], "info");
    // Even "stream.started" is replaced on its way out, while the level beside it is kept.
    EXPECT_EQ(crumbs[0]["message"], "[redacted]");
    EXPECT_EQ(crumbs[1]["level"], "warning");
}

}  // namespace
