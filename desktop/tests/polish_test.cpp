// Polish against a fake API service over HTTPS on 127.0.0.1 (the test
// certificate trusted through the HTTP layer's test authority), its 60 s
// time-out on a manual clock: the input limit, the service call and its
// error texts, the automatic enhancement of a dictation, and the command
// called by name through the program's shell as the pill's page calls it,
// over a real history file and a real X server (the shell's own).
#include "application/http.h"
#include "audio/seams.h"
#include "auth/service.h"
#include "auth/testing.h"
#include "commands/polish.h"
#include "commands/recording.h"
#include "commands/transcription/enhancement.h"
#include "main/managed_state.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "storage/config_state.h"
#include "storage/history.h"
#include "support/command_shell.h"
#include "support/env_guard.h"
#include "support/event_recorder.h"
#include "support/fake_server.h"
#include "support/scratch.h"
#include "support/shell_call.h"
#include "support/test_certificate.h"
#include "vocabulary/mod.h"
#include "vocabulary_support.h"

#include <gtest/gtest.h>

namespace {

namespace polish = commands::polish;
namespace rt = platform::runtime;
using nlohmann::json;
using test_support::FakeServer;
using test_support::Reply;

// The fixtures below sign in with this value, and the header check expects it back as "Bearer
// polish-token-77".
constexpr const char *TOKEN = "polish-token-77";

// The "Polish" client is built once per process: every test shares the
// clock and the trusted authority installed before the first one runs.
rt::ManualClock &clock() {
    // A function-local static is built on the first call, so its address can be handed out during
    // set-up without depending on initialisation order.
    static rt::ManualClock instance;
    return instance;
}

// googletest runs an environment's SetUp once, before the first test. Moving these two calls into
// a fixture would be too late for a client that an earlier test had already built.
class PolishEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
        application::http::testing::set_clock(&clock());
    }
};

// Registration has to happen before RUN_ALL_TESTS, so it runs as the initialiser of a
// namespace-scope constant. googletest takes ownership of the pointer, so nothing here may delete
// it.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new PolishEnvironment);

// The task's value, carried in an optional: a task's value must have a
// default, which a reply with an account binding has not.
template <class T>
T run(asio::awaitable<T> task) {
    // The lambda captures nothing and takes the task as a parameter. A coroutine's parameters are
    // moved into its frame, while captures would stay in the lambda object.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        auto value = co_await std::move(inner);
        co_return std::optional<T>(std::move(value));
    };
    // Blocks the test thread until the task ends. Two layers come back: the outer result says
    // whether the task ran to its end, and the optional inside holds its value. An error that the
    // Polish call itself returns is part of that value and does not throw here.
    auto result = rt::block_on(rt::process_runtime(), wrapped(std::move(task)));
    if (!result) throw std::runtime_error(result.error());
    return std::move(**result);
}

// U+1F600 is one scalar value but four bytes in UTF-8, so emoji(5000) is 20,000 bytes long. That
// makes a limit on characters distinguishable from a limit on bytes.
std::string emoji(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\U0001F600";
    return text;
}

// googletest builds a new fixture object for each test, so every test starts with its own server,
// its own auth service and a request count of zero.
class PolishService : public ::testing::Test {
protected:
    void SetUp() override {
        // Signing in and setting the token belong together. Tests that sign the user out repeat
        // this pair before they need a working session again.
        auth::testing::sign_in(auth->service(), "user-1");
        auth::testing::set_access_token(auth->service(), TOKEN);
    }
    void TearDown() override {
        // The shared client would keep its connection to this server open.
        if (auto client = application::http::client(application::http::POLISH)) client->close_idle_connections();
        // The time-out test stops the server itself, so this can be the second call to stop for
        // the same server.
        server.stop();
    }

    std::expected<polish::PolishReply, std::string> call(const std::string &text, std::string base = {},
                                                          polish::PolishMode mode = polish::PolishMode::Standard) {
        // An empty base stands for the fixture's own server. A default argument cannot read a
        // non-static member, so the substitution happens here.
        if (base.empty()) base = server.base_url();
        // run returns only when the task has finished, so base and text outlive the call even if
        // the task refers to them.
        return run(polish::call_polish_api(base, auth, text, mode));
    }

    FakeServer server{true};
    // Shared because a pending call and, in the command tests, the shell's states hold the service
    // beside the fixture. In a qualified name such as auth::testing, lookup before the colons
    // considers namespaces and types only, so this member does not hide the namespace.
    std::shared_ptr<auth::SharedAuthService> auth =
        std::make_shared<auth::SharedAuthService>("unused", "unused");
};

// 5,000 emoji pass although they take 20,000 bytes, and one more is refused. The plain letters
// show that the same limit holds for one-byte characters.
TEST(PolishInput, LimitCountsUnicodeScalarValues) {
    EXPECT_TRUE(polish::validate_polish_input(emoji(5000)));
    EXPECT_EQ(polish::validate_polish_input(emoji(5001)).error(), polish::INPUT_TOO_LONG);
    EXPECT_TRUE(polish::validate_polish_input(std::string(5000, 'a')));
}

TEST(PolishInput, ApiErrorsMapToMessages) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // The rows fix an order of precedence. Status 401 and 429 have their own texts whatever the
    // body says; otherwise a string "detail" wins, then a string "message", then the generic text
    // with the status. A "detail" of 42 or null is not a string and is passed over, and a body
    // that is not JSON falls through to the generic text.
    const Case cases[] = {
        {401, R"({"detail":"token expired"})", "Sign in to use Polish"},
        {429, R"({"detail":"slow down"})", std::string(polish::RATE_LIMITED)},
        {500, R"({"detail":"Model overloaded","message":"other"})", "Model overloaded"},
        {500, R"({"message":"Only a message"})", "Only a message"},
        {500, R"({"detail":42,"message":"Message wins"})", "Message wins"},
        {500, "<html>down</html>", "Polish failed (HTTP 500)"},
        {502, R"({"detail":null})", "Polish failed (HTTP 502)"},
    };
    for (const auto &c : cases) EXPECT_EQ(polish::map_api_error(c.status, c.body), c.message) << c.body;
}

TEST_F(PolishService, SendsOneRequestToPolishWhateverTheTrailingSlashes) {
    // This one scripted reply answers all three passes of the loop. Its extra "model" member must
    // not make the reply unreadable.
    server.script("POST", "/polish", Reply::json(R"({"polished":"Better text.","model":"x"})"));
    for (const std::string suffix : {"", "/", "//"}) {
        auto reply = call("better text", server.base_url() + suffix, polish::PolishMode::Prompt);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->body.polished, "Better text.");
        // The reply names the account it was fetched for, so a caller can tell whose text it
        // holds.
        EXPECT_EQ(reply->session.account_id, "user-1");
    }
    // The base ended in no slash, one slash or two, yet the target has to read "/polish" each
    // time.
    for (const auto &request : server.requests()) {
        EXPECT_EQ(request.target, "/polish");
        // Compared as raw text, so the member order and the missing spaces are part of the
        // expectation. PolishMode::Prompt travels as "prompt".
        EXPECT_EQ(request.body, R"({"text":"better text","mode":"prompt"})");
        EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + TOKEN);
        EXPECT_EQ(request.header("accept"), "application/json");
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.header("x-app-name"), "quillory");
        EXPECT_EQ(request.header("user-agent"), application::http::user_agent("Polish"));
    }
}

TEST_F(PolishService, RefusalsAndUnexpectedRepliesFailWithTheirTexts) {
    struct Case {
        Reply reply;
        // Only the beginning is compared, which leaves the detail after "Unexpected Polish
        // response: " free to vary.
        std::string starts_with;
    };
    const Case cases[] = {
        {Reply::json(R"({"detail":"Model overloaded"})", 500), "Model overloaded"},
        {Reply::json("{}", 401), "Sign in to use Polish"},
        {Reply::json(R"({"text":"no polished member"})"), "Unexpected Polish response: "},
        {Reply::json("not json"), "Unexpected Polish response: "},
    };
    for (const auto &c : cases) {
        // The handler copies its reply, so it does not depend on the loop variable. Installing it
        // again for the same route lets the next row take over.
        server.on("POST", "/polish", [r = c.reply](const auto &) { return r; });
        auto reply = call("some text");
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with(c.starts_with)) << reply.error();
    }
}

// Covers two moments of a sign-out. Before the call, the request must not leave at all; during it,
// a successful reply must still be thrown away, because it belongs to a session that has ended.
TEST_F(PolishService, SignedOutCallsSendNothingAndASignOutInFlightDiscardsTheReply) {
    auth::testing::sign_out(auth->service());
    EXPECT_EQ(call("text").error(), "Sign in to use Polish");
    EXPECT_EQ(server.request_count(), 0u);

    auth::testing::sign_in(auth->service(), "user-1");
    auth::testing::set_access_token(auth->service(), TOKEN);
    // The sign-out happens after the request has arrived and before its reply is returned. The
    // count of one below proves that this failure came from the discarded reply and not from the
    // check made before sending.
    server.on("POST", "/polish", [this](const auto &) {
        auth::testing::sign_out(auth->service());
        return Reply::json(R"({"polished":"for the old account"})");
    });
    EXPECT_EQ(call("text").error(), auth::SUPERSEDED);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(PolishService, AnUnansweredRequestTimesOutAfterSixtySeconds) {
    Reply slow = Reply::json(R"({"polished":"late"})");
    // The reply has to be held back until the test has moved the clock; if it came first, the
    // outcome would be "replied".
    slow.delay = std::chrono::seconds(30);
    server.script("POST", "/polish", slow);
    // Folds success and failure into one string, which has the default value that a task's result
    // needs. The parameters are taken by value so that the coroutine frame owns them while it runs
    // in the background.
    auto outcome = [](std::string base, std::shared_ptr<auth::SharedAuthService> service) -> asio::awaitable<std::string> {
        auto reply = co_await polish::call_polish_api(base, service, "text", polish::PolishMode::Standard);
        co_return reply ? std::string("replied") : reply.error();
    };
    // Spawned instead of run, because the test thread must stay free to move the clock while the
    // call is pending.
    auto pending = rt::spawn(rt::process_runtime(), outcome(server.base_url(), auth));
    ASSERT_TRUE(server.wait_for_requests(1));
    // The time-out must already be waiting on the clock before it moves. Advancing earlier could
    // let the sixty seconds start from the new time, and then nothing would end the call.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    clock().advance(std::chrono::seconds(60));
    auto result = pending.join_blocking();
    // This checks that the task itself completed; the text it produced is the value inside.
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, polish::TIMED_OUT);
    server.stop();
}

// ---- automatic enhancement --------------------------------------------------

class Enhancement : public PolishService {
protected:
    // The sandbox member is constructed before SetUp runs, so it is already in place when the
    // configuration is loaded here.
    void SetUp() override {
        PolishService::SetUp();
        auto loaded = storage::config::Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config = std::make_shared<storage::ConfigState>(std::move(*loaded));
        // Switched on explicitly, so the tests do not depend on the setting's default.
        ASSERT_TRUE(config->update([](storage::config::Config &c) -> std::expected<void, std::string> {
            c.output.auto_enhance_prompt = true;
            return {};
        }));
        // Filled through a mutable pointer and then stored as a pointer to const, so the tests
        // cannot alter the term list after set-up.
        auto frozen = std::make_shared<vocabulary::FrozenVocabulary>();
        quillory_contracts::VocabularyTerm term;
        term.preferred_spelling = "Quillory";
        term.enabled = true;
        frozen->snapshot.terms.push_back(term);
        dictionary = frozen;
    }

    // Returns the text that would be delivered. auto_enhance has no error result here: a failure
    // shows as unchanged text plus a recorded notice.
    std::string enhance(std::string text, std::string mode = "cloud") {
        commands::transcription::EnhancementInput input;
        input.final_text = std::move(text);
        input.frozen_vocabulary = dictionary;
        input.mode = std::move(mode);
        // Read afresh on each call, so the guard belongs to the session current at that moment. A
        // sign-out while the request is under way then makes the guard out of date.
        const auto state = auth->service().get_state();
        input.account = auth::AccountSession{"user-1", auth->service().guard(state.session_generation)};
        input.auth = auth;
        input.config = config;
        input.api_base_url = server.base_url();
        input.emit = [this](std::string_view event, const json &payload) { events.record(std::string(event), payload); };
        return run(commands::transcription::auto_enhance(std::move(input)));
    }

    // The request's text with the service's rewrite applied to it.
    void rewrite_with(std::function<std::string(std::string)> rewrite) {
        // The reply is computed from the text that arrived, because a rewrite can keep a
        // placeholder only by echoing what was sent.
        server.on("POST", "/polish", [rewrite](const test_support::RecordedRequest &request) {
            const auto sent = json::parse(request.body).at("text").get<std::string>();
            return Reply::json(json{{"polished", rewrite(sent)}}.dump());
        });
    }

    // The one notice since `from` notices were seen.
    json notice(std::size_t from) const {
        const auto payloads = events.payloads("injection-notice");
        // With exactly one new notice its payload is returned. Otherwise the result is the number
        // of new notices, which never equals an expected object and shows up in the failure
        // output: two notices seen before and four now give 2.
        return payloads.size() == from + 1 ? payloads[from] : json(payloads.size() - from);
    }

    test_support::XdgSandbox sandbox;
    std::shared_ptr<storage::ConfigState> config;
    std::shared_ptr<const vocabulary::FrozenVocabulary> dictionary;
    test_support::EventRecorder events;
};

// The mode decides before anything is sent. The lower-case word also comes back as it was,
// although the dictionary holds "Quillory".
TEST_F(Enhancement, ALocalTakeSendsNothing) {
    EXPECT_EQ(enhance("quillory notes", "local"), "quillory notes");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(events.count("injection-notice"), 0u);
}

TEST_F(Enhancement, TheRewriteKeepsProtectedTermsAndIsDelivered) {
    // The term travels as a placeholder, which this rewrite keeps. The padding is trimmed and the
    // placeholder becomes "Quillory" again, which yields the text expected below.
    rewrite_with([](std::string sent) { return "  Please summarise: " + sent + "  "; });
    EXPECT_EQ(enhance("Quillory meeting notes"), "Please summarise: Quillory meeting notes");
    const auto sent = json::parse(server.requests().at(0).body);
    EXPECT_EQ(sent.at("mode"), "prompt");
    EXPECT_EQ(sent.at("text").get<std::string>().find("Quillory"), std::string::npos);  // only its placeholder
    EXPECT_EQ(events.count("injection-notice"), 0u);
}

TEST_F(Enhancement, FailuresDeliverTheCorrectedTextWithOneNotice) {
    struct Case {
        const char *name;
        std::string text;
        std::function<std::string(std::string)> rewrite;  // none: the service signs the user out
        std::string kind;
        std::string message;
        std::size_t requests;
    };
    const std::string failed_prefix = "Enhance Prompt failed (";
    const std::string failed_suffix = ") \u2014 your original dictation is preserved";
    // Every row must hand back the dictated text. The first is refused before sending, hence zero
    // requests; the others fail after one. "Notes." has lost the placeholder, so it is reported as
    // a preserved term and not as a failed enhancement.
    const Case cases[] = {
        {"over 5,000 characters", emoji(5001), [](std::string s) { return s; }, "auto_enhance_skipped",
         std::string(commands::transcription::ENHANCE_SKIPPED_MESSAGE), 0},
        {"blank reply", "Quillory notes", [](std::string) { return std::string(" \n "); }, "auto_enhance_failed",
         failed_prefix + "Enhance Prompt returned no text" + failed_suffix, 1},
        {"dropped placeholder", "Quillory notes", [](std::string) { return std::string("Notes."); },
         "dictionary_term_preserved", std::string(commands::transcription::ENHANCE_TERM_PRESERVED_MESSAGE), 1},
        {"sign-out during the rewrite", "Quillory notes", nullptr, "auto_enhance_failed",
         failed_prefix + auth::SUPERSEDED + failed_suffix, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder and the server last for the whole loop, so each row is measured against the
        // counts from just before it.
        const std::size_t seen = events.count("injection-notice");
        const std::size_t before = server.request_count();
        if (c.rewrite) {
            rewrite_with(c.rewrite);
        } else {
            // The rewrite is never used: the session that asked for it is gone by the time it
            // arrives, so the notice carries the superseded text.
            server.on("POST", "/polish", [this](const auto &) {
                auth::testing::sign_out(auth->service());
                return Reply::json(R"({"polished":"Quillory"})");
            });
        }
        EXPECT_EQ(enhance(c.text), c.text);
        EXPECT_EQ(notice(seen), (json{{"kind", c.kind}, {"message", c.message}}));
        EXPECT_EQ(server.request_count() - before, c.requests);
        // Only the last row signs out, but restoring the session after every row keeps the rows
        // independent of their order.
        auth::testing::sign_in(auth->service(), "user-1");
        auth::testing::set_access_token(auth->service(), TOKEN);
    }
}

// ---- the command ----------------------------------------------------------------

class RecordingAppHandle final : public audio::AppHandle {
public:
    bool emit(std::string_view event, const nlohmann::ordered_json &payload) override {
        // The program emits ordered JSON while the recorder takes the plain kind, so the payload
        // goes through text. Plain objects sort their members, so comparisons do not depend on the
        // order in which they were emitted.
        events.record(std::string(event), json::parse(payload.dump()));
        return true;
    }
    test_support::EventRecorder events;
};

class PolishCommand : public PolishService {
protected:
    void SetUp() override {
        shell = &test_support::command_shell();
        PolishService::SetUp();
        // The command receives only a mode from the page, so the auth service, the server address
        // and the app handle reach it through these states. They have to be in place before the
        // first invoke.
        auto &states = shell->states();
        states.manage(auth);
        states.manage(std::make_shared<app_main::ApiBaseUrl>(app_main::ApiBaseUrl{server.base_url()}));
        // The cast registers the handle as an audio::AppHandle; without it, manage would see the
        // recording class as the type.
        states.manage(std::static_pointer_cast<audio::AppHandle>(app));
    }

    // The pill's call, as its page makes it.
    platform::shell::CommandResult invoke(const std::string &mode) {
        // No text is passed along: the command picks it from the history itself.
        return test_support::call_through_shell(*shell, "polish_last_transcription", json{{"mode", mode}}, "main");
    }

    // Appends one finished take to the history. Without a corrected text, the plain text is what
    // gets polished.
    void dictated(const std::string &text, std::optional<std::string> corrected = std::nullopt) {
        storage::history::TranscriptionRecord record;
        record.id = "take-" + std::to_string(++takes);
        record.text = text;
        record.corrected_text = std::move(corrected);
        record.word_count = 1;
        // The counter fills the last digit of the seconds, so later takes carry later times. This
        // yields a valid time for at most nine takes in a test.
        record.timestamp = "2026-12-17T07:00:0" + std::to_string(takes) + "Z";
        auto repository = storage::history::HistoryRepository::app();
        ASSERT_TRUE(repository) << repository.error();
        ASSERT_TRUE(repository->append(record, true));
    }

    // Needs at least one stored entry, since at(0) throws on an empty page.
    storage::history::TranscriptionRecord newest() {
        auto page = storage::history::HistoryRepository::app()->page(0, 1, "");
        return page->records.at(0);
    }

    static json native_error(const std::string &code, const std::string &message) {
        return json{{"code", code}, {"message", message}, {"recovery", "resolve-locally"}};
    }

    test_support::XdgSandbox sandbox;
    // Both guards are members, so the environment is already set when SetUp first asks for the
    // shell.
    test_support::EnvGuard session_type{"XDG_SESSION_TYPE", "x11"};
    test_support::EnvGuard wayland{"WAYLAND_DISPLAY", std::nullopt};
    platform::shell::Shell *shell = nullptr;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    int takes = 0;
};

TEST_F(PolishCommand, PolishesTheCorrectedNewestEntryAndLeavesItOnTheClipboard) {
    // The older entry shows that the newest one is chosen, and the second one's two texts show
    // that the corrected version is sent.
    dictated("first dictation");
    dictated("teh quick fox", "the quick fox");
    // Stays empty if the handler never runs, while a handler that finds no notice stores an empty
    // string, so the two cases can be told apart.
    std::optional<std::string> busy;
    server.on("POST", "/polish", [&](const test_support::RecordedRequest &request) {
        // While the polish runs, a recording is refused with its notice.
        busy = commands::recording::RECORDING_SESSIONS.busy_notice().value_or("");
        EXPECT_FALSE(commands::recording::RECORDING_SESSIONS.admit("recording-during-polish"));
        EXPECT_EQ(json::parse(request.body).at("text"), "the quick fox");
        return Reply::json(R"({"polished":"  The quick fox.  "})");
    });
    const auto result = invoke("standard");
    ASSERT_TRUE(result) << result.error().dump();
    // No window had the focus on the test desk, so the text stays on the clipboard.
    EXPECT_EQ(*result, (json{{"text", "The quick fox."}, {"delivered", "clipboard"}}));
    EXPECT_EQ(busy, "Polish is still finishing. Try again in a moment.");

    const auto record = newest();
    EXPECT_EQ(record.text, "The quick fox.");
    // The raw text is what was sent to the service, not the uncorrected "teh quick fox".
    EXPECT_EQ(record.raw_text, "the quick fox");
    EXPECT_EQ(record.model, "Polish");
    EXPECT_EQ(record.duration_seconds, 0u);
    EXPECT_EQ(record.transcription_ms, std::nullopt);
    // The hold seen inside the handler must be gone once the command has answered.
    EXPECT_TRUE(commands::recording::RECORDING_SESSIONS.accepts_recording());
}

TEST_F(PolishCommand, FailuresAnswerNativeErrors) {
    struct Case {
        const char *name;
        std::optional<std::string> newest;  // none: leave the history as it is
        std::string mode;
        std::optional<Reply> reply;
        json error;
    };
    // The empty-history row has to come first, because entries added by later rows stay.
    // "Standard" with a capital is unknown, so mode names are matched exactly. A row without a
    // reply expects to fail before any request.
    const Case cases[] = {
        {"empty history", std::nullopt, "standard", std::nullopt,
         native_error("POLISH_FAILED", std::string(polish::NOTHING_TO_POLISH))},
        {"unknown mode", "text", "Standard", std::nullopt, native_error("POLISH_FAILED", "Unknown polish mode: Standard")},
        {"only blanks", " \n\t ", "standard", std::nullopt,
         native_error("POLISH_FAILED", std::string(polish::NOTHING_TO_POLISH))},
        {"5,001 characters", emoji(5001), "standard", std::nullopt,
         native_error("POLISH_INPUT_TOO_LONG",
                      "Polish supports up to 5,000 characters. Your full original dictation is preserved.")},
        {"blank reply", "text", "prompt", Reply::json(R"({"polished":"   "})"),
         native_error("POLISH_FAILED", "Enhance Prompt returned no text \u2014 please try again")},
        {"refused", "text", "standard", Reply::json(R"({"detail":"Model overloaded"})", 500),
         native_error("POLISH_FAILED", "Model overloaded")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.newest) dictated(*c.newest);
        const std::size_t before = server.request_count();
        if (c.reply) server.on("POST", "/polish", [r = *c.reply](const auto &) { return r; });
        const auto result = invoke(c.mode);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // The presence of a scripted reply doubles as the expected number of requests.
        EXPECT_EQ(server.request_count() - before, c.reply ? 1u : 0u);
        EXPECT_TRUE(commands::recording::RECORDING_SESSIONS.accepts_recording());
    }
}

TEST_F(PolishCommand, AServiceThatDamagesASavedTermGetsTheUnpolishedTextDelivered) {
    auto repository = vocabulary::v2_repository();
    ASSERT_TRUE(repository) << repository.error();
    auto snapshot = (*repository)->snapshot();
    ASSERT_TRUE(snapshot);
    // The change names the revision just read, so the snapshot has to be taken first.
    ASSERT_TRUE((*repository)->mutate(vocabulary_test::request(
        snapshot->revision, quillory_contracts::VocabularyMutation::UpsertTerm{vocabulary_test::term("Tandrel")})));
    dictated("notes for tandrel and Tandrel");
    server.on("POST", "/polish", [](const test_support::RecordedRequest &request) {
        const auto sent = json::parse(request.body).at("text").get<std::string>();
        EXPECT_EQ(sent.find("Tandrel"), std::string::npos);  // only its placeholder travels
        EXPECT_NE(sent.find("tandrel"), std::string::npos);  // another spelling is no saved term
        // "Tandrell" is close to the saved term, but the placeholder is missing, and that alone
        // makes the command fall back.
        return Reply::json(R"({"polished":"Notes for Tandrell."})");
    });
    const auto result = invoke("standard");
    ASSERT_TRUE(result) << result.error().dump();
    // The damaged rewrite does not fail the command: it succeeds with the original text, and the
    // notice below explains why.
    EXPECT_EQ(result->at("text"), "notes for tandrel and Tandrel");
    const std::vector<json> expected{json{{"kind", "dictionary_term_preserved"}, {"message", polish::TERM_PRESERVED_MESSAGE}}};
    EXPECT_EQ(app->events.payloads("injection-notice"), expected);
    EXPECT_EQ(newest().text, "notes for tandrel and Tandrel");
}

TEST_F(PolishCommand, ARunningTakeRefusesThePolish) {
    dictated("text");
    // Kept in a named variable, so the admission lasts beyond the invoke below.
    auto take = commands::recording::RECORDING_SESSIONS.admit("dictation-in-progress");
    ASSERT_TRUE(take);
    const auto result = invoke("standard");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().at("code"), "POLISH_FAILED");
    EXPECT_EQ(result.error().at("recovery"), "resolve-locally");
    // The wording is left open; only the presence of a message is required.
    EXPECT_FALSE(result.error().at("message").get<std::string>().empty());
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
