// The delivery workflow against recording ports (the desktop side effects
// are recorded rather than performed; the paste itself is covered under
// Xvfb by injection_linux_test), with a real recording registry and lease,
// and the account guard of the real auth service.
#include "application/delivery.h"
#include "auth/service/lifecycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace {

using application::delivery::DeliveryPorts;
using application::delivery::DeliveryReport;
using application::delivery::DeliverySteps;
using application::history::HistoryCompletion;
using commands::recording::RecordingSessions;
using commands::recording::SessionLease;
using injection::InjectOutcome;

using Output = std::expected<InjectOutcome, std::string>;

// Each port call becomes one text line in `calls_`, in call order, so a test can check the whole
// sequence with a single comparison against a list. No desktop work is done, and the answer of
// `output` is fixed when the object is built.
class RecordingPorts : public DeliveryPorts {
public:
    explicit RecordingPorts(Output result) : result_(std::move(result)) {}
    // The last word of the line records which mode reached the port: "hi" without injection logs
    // "output hi copy". The scripted result is handed back either way, so a copy row may still
    // carry `Pasted`.
    asio::awaitable<Output> output(std::string text, bool inject) override {
        log("output " + text + (inject ? " inject" : " copy"));
        co_return result_;
    }
    asio::awaitable<void> hide() override {
        log("hide");
        co_return;
    }
    void notice(std::string_view kind, std::string_view message) override {
        log("notice " + std::string(kind) + ": " + std::string(message));
    }
    void restore_visibility() override { log("restore"); }
    // Public because the tests add lines of their own ("hook", "persist hi") to the same list,
    // which puts those steps in order with the port calls.
    void log(std::string line) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }
    // Hands out a copy made under the lock, so the caller can compare it without holding the
    // mutex.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Output result_;
    // Guards `calls_`; both `log` and `calls` take it, so a line logged from another thread cannot
    // collide with the copying.
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// These constants are whole log lines: the "notice " prefix, the kind, a colon and the message, as
// `RecordingPorts::notice` joins them. A change to that format or to the program's wording has to
// be repeated here.
const std::string COPIED = "notice copied_to_clipboard: Transcript copied to clipboard \u2014 press Ctrl+V / Cmd+V to paste";
const std::string RESTORE_FAILED =
    "notice foreground_restore_failed: Couldn't confirm your original text field \u2014 text copied to clipboard, "
    "press Ctrl+V / Cmd+V to paste";
const std::string CLIPBOARD_ONLY =
    "notice clipboard_only: Text copied \u2014 press Ctrl+V to paste into your intended app. This desktop cannot "
    "verify the original paste destination.";
const std::string HISTORY_FAILED =
    "notice history_save_failed: Your text was delivered, but could not be saved to history. Check available disk "
    "space.";

// Runs `deliver` alone, without registry, history or account, and compares both its outcome and
// the exact order of port calls.
TEST(Delivery, DeliverOrdersHidingOutputAndNotices) {
    platform::runtime::Runtime runtime;
    struct Case {
        const char *name;
        bool inject;
        Output output;
        bool begin_ok;
        std::vector<std::string> calls;
        std::expected<DeliveryReport, std::string> result;
    };
    // The inject rows hide first and restore after the output, even when the output fails; the
    // copy rows do neither. The report's first field is true in the rows whose notice tells the
    // user to paste by hand. A failed output gives no notice and passes its error text through
    // unchanged.
    const std::vector<Case> cases{
        {"copy mode", false, InjectOutcome::Pasted, true, {"output hi copy", COPIED}, DeliveryReport{true, InjectOutcome::Pasted}},
        {"pasted", true, InjectOutcome::Pasted, true, {"hide", "output hi inject", "restore"},
         DeliveryReport{false, InjectOutcome::Pasted}},
        {"restore failed", true, InjectOutcome::ForegroundRestoreFailed, true,
         {"hide", "output hi inject", "restore", RESTORE_FAILED}, DeliveryReport{true, InjectOutcome::ForegroundRestoreFailed}},
        {"clipboard only", true, InjectOutcome::ClipboardOnly, true, {"hide", "output hi inject", "restore", CLIPBOARD_ONLY},
         DeliveryReport{true, InjectOutcome::ClipboardOnly}},
        {"paste error", true, std::unexpected("broken"), true, {"hide", "output hi inject", "restore"},
         std::unexpected("broken")},
        {"copy error", false, std::unexpected("broken"), true, {"output hi copy"}, std::unexpected("broken")},
        {"begin refused", true, InjectOutcome::Pasted, false, {}, std::unexpected("Recording cancelled")},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        RecordingPorts ports(row.output);
        // The "begin refused" row expects an empty call list, so `begin` has to be asked before
        // the first port call, including the hiding. Its error text becomes the result of the
        // delivery.
        auto begin = [&]() -> std::expected<void, std::string> {
            if (row.begin_ok) return {};
            return std::unexpected("Recording cancelled");
        };
        auto result = platform::runtime::block_on(runtime, application::delivery::deliver(ports, "hi", row.inject, begin));
        // Two results are nested here: the outer one belongs to `block_on`, the inner one is the
        // delivery's own and may rightly be an error, as in the "paste error" row.
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, row.result);
        EXPECT_EQ(ports.calls(), row.calls);
    }
}

// A take in the transcribing phase of a private registry.
SessionLease transcribing_take(RecordingSessions &registry, const std::string &id) {
    // Walks one id through the registry's phases in order: admitted, capturing, stop requested,
    // audio closed, transcribing. The checks use EXPECT because gtest's ASSERT macros need a
    // function returning void.
    auto admitted = registry.admit(id);
    EXPECT_TRUE(admitted) << admitted.error();
    // Held in an optional so that the lease can be dropped at a chosen point and the variable
    // filled again with the next phase's lease.
    std::optional<SessionLease> held(std::move(*admitted));
    EXPECT_TRUE(held->commit_capturing());
    // The old lease is let go before the registry is asked for a new one on the same id; the same
    // happens before `begin_transcription`.
    held.reset();
    held.emplace(*registry.request_stop(id));
    EXPECT_TRUE(held->commit_audio_closed());
    held.reset();
    return std::move(*registry.begin_transcription(id));
}

// Covers the whole of `run_delivery`: output first, then the hook, the history step and, when
// something was appended, the scheduling of learning.
TEST(Delivery, TaskRecordsHistoryFreesTheRegistryThenSchedulesLearning) {
    platform::runtime::Runtime runtime;
    struct Case {
        const char *name;
        bool inject;
        Output output;
        // True leads to scheduling, false ends the run quietly after the history step, and an
        // error adds a notice while the delivery itself still counts as done.
        std::expected<bool, std::string> persisted;  // what the history step answers
        bool superseded_account;
        std::vector<std::string> calls;
        std::expected<DeliveryReport, std::string> result;
    };
    // The failed history write keeps a successful report, since the text had already been
    // delivered. A failed output stops before the hook, so nothing is saved or scheduled. A
    // changed account session stops earlier still, before the window is hidden, hence the empty
    // call list.
    const std::vector<Case> cases{
        {"pasted, learning asked", true, InjectOutcome::Pasted, true, false,
         {"hide", "output hi inject", "restore", "hook", "persist hi", "schedule idle=1"},
         DeliveryReport{false, InjectOutcome::Pasted}},
        {"clipboard only still records", true, InjectOutcome::ClipboardOnly, true, false,
         {"hide", "output hi inject", "restore", CLIPBOARD_ONLY, "hook", "persist hi", "schedule idle=1"},
         DeliveryReport{true, InjectOutcome::ClipboardOnly}},
        {"nothing appended", false, InjectOutcome::Pasted, false, false, {"output hi copy", COPIED, "hook", "persist hi"},
         DeliveryReport{true, InjectOutcome::Pasted}},
        {"history write failed", true, InjectOutcome::Pasted, std::unexpected("disk full"), false,
         {"hide", "output hi inject", "restore", "hook", "persist hi", HISTORY_FAILED},
         DeliveryReport{false, InjectOutcome::Pasted}},
        {"output failed", true, std::unexpected("Couldn't insert"), true, false,
         {"hide", "output hi inject", "restore"}, std::unexpected("Couldn't insert")},
        {"account session changed", true, InjectOutcome::Pasted, true, true, {},
         std::unexpected("Auth operation superseded by a session change")},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // A new registry for each row lets the same id "take" be admitted again with nothing left
        // over from the row before.
        RecordingSessions registry;
        auto ports = std::make_shared<RecordingPorts>(row.output);
        // Both steps write to the ports' list. The second also asks the registry whether it is
        // idle at that moment: `std::to_string` turns true into "1", so "schedule idle=1" shows
        // that the take was released before learning was scheduled.
        DeliverySteps steps{
            [&](HistoryCompletion, std::string text) {
                ports->log("persist " + text);
                return row.persisted;
            },
            [&] { ports->log("schedule idle=" + std::to_string(registry.try_is_idle())); },
        };
        std::optional<auth::AccountSession> account;
        if (row.superseded_account) {
            auto lifecycle = std::make_shared<auth::AuthLifecycle>();
            // The guard is given a generation one ahead of the lifecycle's current one, so the two
            // cannot match and the delivery sees a superseded session. In the other rows `account`
            // stays empty.
            account = auth::AccountSession{"user", auth::AuthGenerationGuard(lifecycle, lifecycle->generation() + 1)};
        }
        auto result = platform::runtime::block_on(
            runtime, application::delivery::run_delivery(
                         runtime, ports, steps, HistoryCompletion{.id = "take"}, "hi", transcribing_take(registry, "take"),
                         account, row.inject, [&](const DeliveryReport &) { ports->log("hook"); }));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, row.result);
        EXPECT_EQ(ports->calls(), row.calls);
        // The registry is free when the result arrives, whatever happened.
        EXPECT_TRUE(registry.try_is_idle());
    }
}

}  // namespace
