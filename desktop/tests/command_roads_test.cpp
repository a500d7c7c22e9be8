// A command answers a page's call, made through the shell's invocation (the
// window's access check, the command table's dispatch, the shell's pool and
// a wait handed over to a task, then a late answer), exactly what its
// blocking form answers when the routine is called directly with the same
// arguments: the page never gets the hand-over's placeholder, a lost error
// or a value reshaped on the way. Under Xvfb (the shell needs a display),
// over a private XDG folder.
#include "application/models.h"
#include "auth/service.h"
#include "commands/audio.h"
#include "main/invoke_handler.h"
#include "platform/shell/hand_over.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "support/claim.h"
#include "support/command_shell.h"
#include "support/scratch.h"
#include "support/shell_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

namespace {

using platform::shell::CommandResult;
using platform::shell::Json;

// An answer as the page receives it from the bridge.
Json as_page_gets_it(const CommandResult &result) {
    return result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
}

// What a call of the case does on the page's road.
enum class Road {
    main_thread,  // answered inside the dispatch, on the main thread
    pool,         // answered by the routine on the shell's pool
    handed_over,  // the routine hands its wait over; the task's end answers
};

class CommandRoads : public ::testing::Test {
protected:
    void SetUp() override {
        shell = &test_support::command_shell();
        auto loaded = storage::config::Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        auto &states = shell->states();
        states.manage(std::make_shared<storage::ConfigState>(std::move(*loaded)));
        states.manage(std::make_shared<commands::audio::ManagedAudioCapture>());
        states.manage(std::make_shared<auth::SharedAuthService>(unreachable.url(), unreachable.url()));
    }

    // The routine called directly on the test's thread, as a caller outside
    // the dispatch would: a wait for a task is waited for here.
    CommandResult blocking(const std::string &name, const Json &args, const std::string &window) {
        auto call = test_support::page_call(*shell, name, args, window, {});
        return app_main::find_command(name)->routine(call);
    }

    // Whether the routine hands its wait over when the dispatch lets it; the
    // task it started has ended when this returns.
    bool hands_over(const std::string &name, const Json &args, const std::string &window) {
        auto call = test_support::page_call(*shell, name, args, window, {});
        auto late = std::make_shared<std::promise<void>>();
        auto ended = late->get_future();
        bool handed = false;
        {
            platform::shell::HandOver scope(call, [late](const std::function<CommandResult()> &finish) {
                (void)finish();
                late->set_value();
            });
            (void)app_main::find_command(name)->routine(call);
            handed = scope.handed_over();
        }
        if (handed) ended.wait();
        return handed;
    }

    test_support::XdgSandbox sandbox;
    test_support::claim::RefusingPort unreachable;
    platform::shell::Shell *shell = nullptr;
};

TEST_F(CommandRoads, APagesCallIsAnsweredWhatTheBlockingFormAnswers) {
    struct Case {
        const char *command;
        Json args;
        const char *window;
        Road road;
        bool ok;  // a value, not an error
    };
    const Case cases[] = {
            {"get_input_gain", Json::object(), "dashboard", Road::main_thread, true},
            {"set_input_gain", {{"gain", true}}, "dashboard", Road::main_thread, false},
            {"get_history_page", {{"offset", 0}, {"limit", 5}}, "dashboard", Road::pool, true},
            {"get_history_page", {{"limit", "five"}}, "dashboard", Road::pool, false},
            // Refused at its arguments, before any task is started.
            {"stop_recording", Json::object(), "main", Road::pool, false},
            {"get_auth_state", Json::object(), "dashboard", Road::handed_over, true},
            // The task's own refusal: no take of that id records.
            {"stop_recording", {{"sessionId", "never-started"}}, "main", Road::handed_over, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const auto *command = app_main::find_command(c.command);
        ASSERT_NE(command, nullptr);
        // The case takes the road it names, or the table would lose a kind.
        EXPECT_EQ(command->runs == app_main::RunMode::main_thread, c.road == Road::main_thread);
        if (c.road != Road::main_thread) {
            EXPECT_EQ(hands_over(c.command, c.args, c.window), c.road == Road::handed_over);
        }

        const Json through_shell = as_page_gets_it(test_support::call_through_shell(*shell, c.command, c.args, c.window));
        EXPECT_EQ(through_shell, as_page_gets_it(blocking(c.command, c.args, c.window)));
        EXPECT_EQ(through_shell["ok"], c.ok) << through_shell;
    }
}

}  // namespace
