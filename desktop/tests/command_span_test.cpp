// Command spans on Asio coroutine tasks: results pass through, a panic
// becomes the "…: panicked: …" error and is reported once, failures are
// routed to the right report, and the stage and HTTP-outcome flag of one
// command never leak into another, across threads or into spawned work.
#include "analytics_support.h"
#include "observability/observability.h"
#include "observability/detail/storage_link.h"
#include "observability_support.h"
#include "platform/log/log.h"

#include "platform/runtime/runtime.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <future>

#include <thread>

using namespace std::chrono_literals;
using observability::testing::Reporting;
namespace crash = platform::crash;
using crash::Json;
using crash::Level;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

namespace rt = platform::runtime;

// Runs `task` as a task of a fresh runtime and waits for its result.
template <class T>
T run(asio::awaitable<T> task) {
    // The runtime lives only for this call, so a task cannot carry runtime state from one run() to
    // the next. What several runs in one test share is held outside it, such as the reports and
    // the clock of the test's Reporting.
    rt::Runtime runtime(rt::Runtime::Options{2, 1});
    // value() unwraps only the outcome of block_on. With T = Result<void>, a command's own failure
    // sits one level deeper and comes back to the test as an ordinary T.
    return rt::block_on(runtime, std::move(task)).value();
}

// Posting to the coroutine's own executor suspends it and queues the rest, so other ready work can
// run in between. On a runtime with several workers the rest may resume on another thread, which
// is what the tests of per-command state rely on.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A one-shot signal between tasks of a runtime with one worker thread.
struct Gate {
    // The expiry at time_point::max() is never reached, so only release() ends a wait. The timer
    // is tied to the runtime's context, so the runtime has to be declared before its gates and
    // outlive them.
    explicit Gate(rt::Runtime &runtime) : timer(runtime.context(), asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() {
        asio::error_code ignored;
        // Cancelling a timer wakes only waits that are already pending, so a release() that came
        // first would be missed without the check of open. The cancelled wait completes with an
        // error, and redirect_error stores it in a local instead of throwing it into the waiting
        // command.
        if (!open) co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Call this only on the runtime's single worker: open is a plain bool and the timer is not
    // made for concurrent use. cancel() merely queues the waiter, so the caller keeps running
    // until it suspends or returns.
    void release() {
        open = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    bool open = false;
};

// The spans' usage events as the capture endpoint receives them.
struct AnalyticsLog {
    analytics_test::Endpoint endpoint;
    std::vector<analytics_test::json> events() { return endpoint.sent_since_launch(); }
};

}  // namespace

// The body sets the HTTP flag and then throws. For an ordinary error that flag leaves just a
// breadcrumb, so the single event expected below shows that a panic is reported regardless. The
// throw comes after a suspension, so the span has to catch it in the resumed coroutine and not
// merely around the first call.
TEST(CommandSpan, PanicBecomesTheErrorTextAndIsReportedOnce) {
    Reporting reporting;
    AnalyticsLog analytics_log;
    std::vector<platform::log::Record> logged;
    const int observer = platform::log::add_observer([&](const platform::log::Record &record) { logged.push_back(record); });
    auto body = []() -> asio::awaitable<Result<void>> {
        observability::mark_http_outcome_captured_in_command();
        co_await yield();
        throw std::runtime_error("boom");
    };
    auto result = run(observability::command_span<void>("logout", body()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "logout: panicked: boom");

    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "logout: panicked: boom");
    EXPECT_EQ(events[0].level, Level::error);
    // The comparison is of the whole tag set: the event marks the panic with command.panic and
    // carries neither a diagnostic code nor a stage. The code command.panic appears on the
    // transaction instead, as its only tag.
    EXPECT_EQ(events[0].tags, (crash::Tags{{"error.category", "command"}, {"command", "logout"}, {"command.panic", "caught"}}));
    EXPECT_EQ(events[0].extra.at("app.version"), "4.1.21");
    const auto transactions = reporting.transactions();
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0].name, "logout");
    EXPECT_EQ(transactions[0].op, "command");
    EXPECT_EQ(transactions[0].status, "internal_error");
    EXPECT_EQ(transactions[0].tags, (crash::Tags{{"diagnostic.code", "command.panic"}}));
    EXPECT_TRUE(analytics_log.events().empty());  // a panic records no analytics
    EXPECT_TRUE(reporting.pending_breadcrumbs().empty());
    platform::log::remove_observer(observer);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, platform::log::Level::info);
    EXPECT_EQ(logged[0].target, "quillory_desktop_lib::observability");
    // The logged text names the command but not the payload; "boom" is found only in the returned
    // error and in the event.
    EXPECT_EQ(logged[0].message, "Command 'logout' panicked; converted to Err for the renderer");
}

TEST(CommandSpan, PanicPayloadsThatAreNoText) {
    Reporting reporting;
    auto number = []() -> asio::awaitable<Result<std::string>> {
        throw 42;
        // Never reached, but its presence makes the lambda a coroutine. Without it the lambda
        // would be a plain function and would throw while number() is evaluated as an argument,
        // before any span could catch it.
        co_return "";
    };
    EXPECT_EQ(run(observability::command_span<std::string>("transcribe", number())).error(),
              "transcribe: panicked: non-string panic payload");
    // A thrown C string is not a std::exception either, yet its text is kept, unlike the int
    // above, which gets the fixed replacement text.
    auto literal = []() -> asio::awaitable<Result<std::string>> {
        throw "static text";
        co_return "";
    };
    EXPECT_EQ(run(observability::command_span<std::string>("transcribe", literal())).error(),
              "transcribe: panicked: static text");
    // Both panics come from the same command without the clock being moved, and each still gets
    // its own event.
    EXPECT_EQ(reporting.events().size(), 2u);
}

TEST(CommandSpan, SuccessPassesThroughAndRecordsAnalytics) {
    Reporting reporting;
    AnalyticsLog analytics_log;
    auto body = [&]() -> asio::awaitable<Result<std::string>> {
        // Moves the clock of the reporting fixture, so no real time passes. Eleven minutes are
        // 660000 ms, but the event below must say 600000: the recorded duration is capped at ten
        // minutes.
        reporting.advance(11min);  // the command takes eleven minutes
        // On a success the flag has no visible effect: no event and no breadcrumb follow from it.
        observability::mark_http_outcome_captured_in_command();
        co_return "https://example.test/login";
    };
    auto result = run(observability::command_span<std::string>("start_web_login", body()));
    // Comparing the expected with a plain value is true only if it holds a value, so this also
    // rules out an error.
    EXPECT_EQ(result, "https://example.test/login");
    EXPECT_TRUE(reporting.events().empty());
    EXPECT_TRUE(reporting.pending_breadcrumbs().empty());
    ASSERT_EQ(reporting.transactions().size(), 1u);
    EXPECT_EQ(reporting.transactions()[0].status, "ok");
    const auto events = analytics_log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "login_started");
    EXPECT_EQ(events[0]["properties"]["succeeded"], true);
    EXPECT_EQ(events[0]["properties"]["duration_ms"], 600000);
}

// Four commands fail in turn, and each channel keeps a different share of them: four transactions
// and four analytics events, but only two crash events. The first failure is an expected outcome
// and the third repeats the second, so both leave breadcrumbs instead.
TEST(CommandSpan, FailuresAreRoutedToOneReport) {
    Reporting reporting;
    AnalyticsLog analytics_log;
    auto failing = [](std::string error, observability::Stage stage) -> asio::awaitable<Result<void>> {
        // A null stage means the body sets none, and the reports then show the default stage
        // "command".
        if (stage) observability::set_command_stage(stage);
        co_await yield();
        co_return std::unexpected(error);
    };
    // An expected outcome: only a breadcrumb, and the page sees the body's text.
    auto cancelled = run(observability::command_span<void>("stop_recording", failing("Recording cancelled", nullptr)));
    EXPECT_EQ(cancelled.error(), "Recording cancelled");
    EXPECT_TRUE(reporting.events().empty());
    auto crumbs = reporting.pending_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].message, "stop_recording: Recording cancelled");
    EXPECT_EQ(crumbs[0].category, "command");
    EXPECT_EQ(crumbs[0].level, Level::info);
    EXPECT_EQ(crumbs[0].data, (Json{{"command", "stop_recording"}, {"outcome", "benign_err"}}));

    // The same text from another command is a failure, reported with its stage.
    run(observability::command_span<void>("polish_last_transcription", failing("Recording cancelled", "polish.request")));
    // This repeat differs from the previous run in its stage, and is suppressed all the same: the
    // command and the diagnostic code are what the two have in common. The next run has another
    // code, so it is reported although no time has passed.
    run(observability::command_span<void>("polish_last_transcription", failing("Recording cancelled", nullptr)));
    run(observability::command_span<void>("polish_last_transcription", failing("Microphone gone (0x8889000A)", nullptr)));
    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "polish_last_transcription: Recording cancelled");
    EXPECT_EQ(events[0].level, Level::error);
    EXPECT_EQ(events[0].tags, (crash::Tags{{"error.category", "command"},
                                           {"command", "polish_last_transcription"},
                                           {"diagnostic.code", "operation.cancelled"},
                                           {"diagnostic.stage", "polish.request"}}));
    // The repeat within 600 s left the suppressed-failure breadcrumb.
    const auto &suppressed = events[1].breadcrumbs.back();
    // The breadcrumb of the suppressed run waits until the next event and travels with it, which
    // is why it is looked for in the second event and not among the pending ones.
    EXPECT_EQ(suppressed.message, "polish_last_transcription");
    EXPECT_EQ(suppressed.data, (Json{{"diagnostic.code", "operation.cancelled"}}));
    // The error text alone leads to both the diagnostic code and the audio error kind; the body
    // passed nothing but the string.
    EXPECT_EQ(events[1].tags.at("diagnostic.code"), "audio.device_unavailable");
    EXPECT_EQ(events[1].tags.at("diagnostic.stage"), "command");
    EXPECT_EQ(events[1].tags.at("audio.error_kind"), "device_in_use");

    const auto transactions = reporting.transactions();
    ASSERT_EQ(transactions.size(), 4u);
    // Even the expected cancellation gets a transaction with a code and the status internal_error.
    // Being benign spares it the crash event only.
    EXPECT_EQ(transactions[0].tags, (crash::Tags{{"diagnostic.code", "operation.cancelled"}, {"diagnostic.stage", "command"}}));
    EXPECT_EQ(transactions[1].tags.at("diagnostic.stage"), "polish.request");
    EXPECT_EQ(transactions[3].tags.at("audio.error_kind"), "device_in_use");
    for (const auto &t : transactions) EXPECT_EQ(t.status, "internal_error");
    const auto recorded = analytics_log.events();
    ASSERT_EQ(recorded.size(), 4u);
    // Analytics uses its own event names: a failed stop_recording is still recording_stopped, told
    // apart by succeeded being false.
    EXPECT_EQ(recorded[0]["event"], "recording_stopped");
    EXPECT_EQ(recorded[0]["properties"]["succeeded"], false);
}

// The transaction status depends on the command as well as on the text: "No stored credentials"
// gives unauthenticated for refresh_tokens but internal_error for check_session.
TEST(CommandSpan, RefreshWithoutCredentialsIsUnauthenticated) {
    Reporting reporting;
    auto failing = [](std::string error) -> asio::awaitable<Result<int>> { co_return std::unexpected(error); };
    run(observability::command_span<int>("refresh_tokens", failing("No stored credentials")));
    run(observability::command_span<int>("refresh_tokens", failing("No refresh token available")));
    run(observability::command_span<int>("check_session", failing("No stored credentials")));
    const auto transactions = reporting.transactions();
    ASSERT_EQ(transactions.size(), 3u);
    EXPECT_EQ(transactions[0].status, "unauthenticated");
    EXPECT_EQ(transactions[1].status, "unauthenticated");
    EXPECT_EQ(transactions[2].status, "internal_error");
    EXPECT_TRUE(reporting.events().empty());  // all three are expected outcomes
}

TEST(CommandSpan, DiskFullGoesToTheDiskFullBookkeepingOnly) {
    Reporting reporting;
    std::vector<std::string> areas;
    // The reporter writes into a local vector through a reference, so it is replaced by an empty
    // one below before the vector goes out of scope.
    observability::detail::set_no_space_reporter([&](std::string_view area) { areas.emplace_back(area); });
    auto failing = []() -> asio::awaitable<Result<void>> { co_return std::unexpected(std::string("No space left on device")); };
    run(observability::command_span<void>("transcribe_and_inject", failing()));
    run(observability::command_span<void>("transcribe_and_inject", failing()));
    observability::detail::set_no_space_reporter({});
    // Both identical failures reach the reporter, so the span does not suppress the repeat here as
    // it does for crash events. This command is filed under the area "other".
    EXPECT_EQ(areas, (std::vector<std::string>{"other", "other"}));
    EXPECT_TRUE(reporting.events().empty());
    const auto crumbs = reporting.pending_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[1].data, (Json{{"diagnostic.code", "storage.full"}}));
}

// The HTTP layer's report and the command's failure describe one fault, and only the first may
// become an event. The flag is set between two suspensions, so it has to stay with the command
// until the span looks at it at the end.
TEST(CommandSpan, FailureAfterAReportedHttpOutcomeLeavesOnlyABreadcrumb) {
    Reporting reporting;
    auto body = []() -> asio::awaitable<Result<void>> {
        co_await yield();
        // Called inside a span, this both sends the event for the 502 and marks the command as
        // already reported.
        observability::record_http_outcome_with_kind("POST", "https://api.test/polish", 502, 40, std::nullopt);
        co_await yield();
        co_return std::unexpected(std::string("Polish failed: bad gateway"));
    };
    auto result = run(observability::command_span<void>("polish_last_transcription", body()));
    EXPECT_EQ(result.error(), "Polish failed: bad gateway");
    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 1u);  // the HTTP event, no command failure
    EXPECT_EQ(events[0].message, "http.POST.polish -> 502");
    const auto crumbs = reporting.pending_breadcrumbs();
    ASSERT_FALSE(crumbs.empty());
    EXPECT_EQ(crumbs.back().message, "polish_last_transcription: Polish failed: bad gateway");
    EXPECT_EQ(crumbs.back().level, Level::warning);
    // The outcome value and the warning level tell this breadcrumb from that of an expected error,
    // which is benign_err at level info.
    EXPECT_EQ(crumbs.back().data, (Json{{"command", "polish_last_transcription"}, {"outcome", "http_already_captured"}}));
}

// Two commands interleaved on one thread: each keeps its own stage and flag.
TEST(CommandSpan, StageAndHttpFlagDoNotLeakBetweenConcurrentCommands) {
    Reporting reporting;
    rt::Runtime runtime(rt::Runtime::Options{1, 1});
    // The gates fix the order whichever task starts first: a sets its stage, b checks and changes
    // its own, then a looks again. If b runs first it waits at a_ready; if a runs first, b finds
    // that gate already open.
    Gate a_ready(runtime), b_done(runtime);
    auto a = [&]() -> asio::awaitable<Result<void>> {
        observability::set_command_stage("recording.capture");
        a_ready.release();
        co_await b_done.wait();
        EXPECT_EQ(observability::current_command_stage(), "recording.capture");
        co_return std::unexpected(std::string("audio stream stalled"));
    };
    auto b = [&]() -> asio::awaitable<Result<void>> {
        co_await a_ready.wait();
        // At this point a has set recording.capture on the same thread and is suspended. A stage
        // kept per thread instead of per command would show up here.
        EXPECT_EQ(observability::current_command_stage(), "command");
        observability::set_command_stage("dictation.inference");
        observability::record_http_outcome_with_kind("POST", "https://api.test/transcription/audio", 500, 5, std::nullopt);
        b_done.release();
        co_return std::unexpected(std::string("Transcription failed"));
    };
    auto fa = rt::spawn(runtime, observability::command_span<void>("start_recording", a()));
    auto fb = rt::spawn(runtime, observability::command_span<void>("transcribe_and_inject", b()));
    // These assertions check that the tasks ran to their end, not that the commands succeeded:
    // both return errors, which lie inside the joined value.
    ASSERT_TRUE(fa.join_blocking());
    ASSERT_TRUE(fb.join_blocking());

    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 2u);  // the HTTP event of b, and the failure of a
    EXPECT_EQ(events[0].message, "http.POST.transcription.upload -> 500");
    // This event exists only because b's HTTP mark did not reach a; with the mark, a's failure
    // would have been reduced to a breadcrumb.
    EXPECT_EQ(events[1].message, "start_recording: audio stream stalled");
    EXPECT_EQ(events[1].tags.at("diagnostic.stage"), "recording.capture");
    const auto transactions = reporting.transactions();
    ASSERT_EQ(transactions.size(), 2u);
    // The transaction of b comes first: releasing b_done only queues a, and b returns without
    // suspending again on the only worker.
    EXPECT_EQ(transactions[0].tags.at("diagnostic.stage"), "dictation.inference");
    EXPECT_EQ(transactions[1].tags.at("diagnostic.stage"), "recording.capture");
    EXPECT_EQ(reporting.pending_breadcrumbs().back().data.at("outcome"), "http_already_captured");
}

// Many commands on several threads, each resuming many times.
TEST(CommandSpan, StagesFollowTheirCommandAcrossWorkerThreads) {
    static const char *const stages[] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};
    rt::Runtime runtime(rt::Runtime::Options{4, 1});
    // Atomic because commands on four workers may count at the same time.
    std::atomic<int> mismatches{0};
    std::vector<rt::JoinHandle<Result<int>>> handles;
    for (int i = 0; i < 64; ++i) {
        auto body = [&mismatches](int n) -> asio::awaitable<Result<int>> {
            for (int step = 0; step < 50; ++step) {
                // Each command changes its stage at every step, and neighbouring commands are one
                // name apart. Command 3 at step 6 takes (3 + 6) % 8 = 1, so "s1", while command 4
                // at that step takes "s2"; a stage picked up from a neighbour would be counted.
                const char *stage = stages[(n + step) % 8];
                observability::set_command_stage(stage);
                co_await yield();
                if (observability::current_command_stage() != stage) ++mismatches;
            }
            co_return n;
        };
        handles.push_back(rt::spawn(runtime, observability::command_span<int>("transcribe", body(i))));
    }
    // Each handle must give back the number its own command was started with, so results cannot be
    // swapped between commands.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(handles[static_cast<std::size_t>(i)].join_blocking().value(), i);
    EXPECT_EQ(mismatches.load(), 0);
    // The test's thread never entered a span, so it must still see the default after all the
    // commands have ended.
    EXPECT_EQ(observability::current_command_stage(), "command");
}

TEST(CommandSpan, OutsideASpanAndInSpawnedWork) {
    EXPECT_EQ(observability::current_command_stage(), "command");
    // With no command to hold them, the stage and the mark are dropped without an error. The take
    // below finds nothing, and the commands started later do not inherit them.
    observability::set_command_stage("ignored");
    observability::mark_http_outcome_captured_in_command();
    EXPECT_FALSE(observability::take_http_outcome_captured_in_command());

    rt::Runtime runtime(rt::Runtime::Options{1, 1});
    std::promise<std::string> spawned_stage, blocking_stage;
    auto body = [&]() -> asio::awaitable<Result<void>> {
        observability::set_command_stage("dictation.audio");
        observability::mark_http_outcome_captured_in_command();
        rt::spawn(runtime, [&]() -> asio::awaitable<void> {
            observability::mark_http_outcome_captured_in_command();  // changes nothing of the command
            spawned_stage.set_value(std::string(observability::current_command_stage()));
            co_return;
        });
        // Work on the blocking pool is checked separately from the spawned coroutine, because it
        // runs as a plain function and not as a coroutine of the runtime.
        rt::spawn_blocking(runtime, [&] { blocking_stage.set_value(std::string(observability::current_command_stage())); });
        // Gives the only worker a turn for the spawned task before the command reads its own flag.
        co_await yield();
        EXPECT_TRUE(observability::take_http_outcome_captured_in_command());
        // Taking the flag also clears it, so one mark answers true once and false from then on.
        EXPECT_FALSE(observability::take_http_outcome_captured_in_command());
        co_return Result<void>{};
    };
    ASSERT_TRUE(rt::spawn(runtime, observability::command_span<void>("transcribe", body())).join_blocking());
    EXPECT_EQ(spawned_stage.get_future().get(), "command");
    // The command does not wait for its blocking work, so get() may have to wait here after the
    // command has been joined.
    EXPECT_EQ(blocking_stage.get_future().get(), "command");
}

// One command runs two branches at once. Each starts with the stage handed to command_branch,
// changes it alone and returns its last stage next to its result. The gates make the branches
// overlap: capture sets its stage before focus checks its own, and focus sets a new one before
// capture ends.
TEST(CommandSpan, ConcurrentBranchesKeepTheirOwnStages) {
    using namespace asio::experimental::awaitable_operators;
    rt::Runtime runtime(rt::Runtime::Options{1, 1});
    Gate capture_set(runtime), focus_set(runtime);
    auto capture = [&]() -> asio::awaitable<Result<void>> {
        observability::set_command_stage("recording.vocabulary");
        capture_set.release();
        co_await focus_set.wait();
        co_return Result<void>{};
    };
    auto focus = [&]() -> asio::awaitable<Result<void>> {
        co_await capture_set.wait();
        // Neither the command's recording.streaming nor the other branch's recording.vocabulary
        // may be seen here.
        EXPECT_EQ(observability::current_command_stage(), "recording.focus");
        observability::set_command_stage("recording.authorization");
        focus_set.release();
        co_return Result<void>{};
    };
    std::pair<std::string_view, std::string_view> branch_stages;
    std::string command_stage;
    auto body = [&]() -> asio::awaitable<Result<void>> {
        observability::set_command_stage("recording.streaming");
        // The && operator runs both branches concurrently and resumes when both are done, with the
        // results in operand order: first belongs to capture, second to focus.
        auto [first, second] = co_await (observability::command_branch("recording.capture", capture()) &&
                                         observability::command_branch("recording.focus", focus()));
        branch_stages = {first.second, second.second};
        // Read after both branches have changed their stages, to show that the surrounding command
        // keeps the one it set before them.
        command_stage = observability::current_command_stage();
        co_return Result<void>{};
    };
    ASSERT_TRUE(rt::spawn(runtime, observability::command_span<void>("start_recording", body())).join_blocking());
    EXPECT_EQ(branch_stages.first, "recording.vocabulary");
    EXPECT_EQ(branch_stages.second, "recording.authorization");
    EXPECT_EQ(command_stage, "recording.streaming");
}

TEST(CommandSpan, AbandonedCommandRecordsNothing) {
    Reporting reporting;
    AnalyticsLog analytics_log;
    rt::Runtime runtime(rt::Runtime::Options{1, 1});
    // Tells the test's thread that the body is running. An abort before that could pass merely
    // because the command had never started.
    std::promise<void> parked;
    auto body = [&]() -> asio::awaitable<Result<void>> {
        asio::steady_timer forever(runtime.context(), asio::steady_timer::time_point::max());
        parked.set_value();
        // Nothing but the abort ends this wait. There is no redirect_error as in Gate, so a wait
        // cancelled by it would throw into the body, and that must not be reported as a panic.
        co_await forever.async_wait(asio::use_awaitable);
        co_return Result<void>{};
    };
    auto handle = rt::spawn(runtime, observability::command_span<void>("start_recording", body()));
    parked.get_future().wait();
    handle.abort();
    // The cancellation is the error of the join itself; the command produced no Result of its own.
    EXPECT_EQ(handle.join_blocking().error(), rt::TASK_CANCELLED);
    EXPECT_TRUE(reporting.events().empty());
    // Even the transaction is absent, which the finished commands above get whether they succeed,
    // fail or panic.
    EXPECT_TRUE(reporting.transactions().empty());
    EXPECT_TRUE(reporting.pending_breadcrumbs().empty());
    EXPECT_TRUE(analytics_log.events().empty());
}
