// The table of registered commands and the dispatch rules every command
// shares: exact names, run modes, argument decoding texts and one answer
// per call.
#include "main/invoke_handler.h"
#include "platform/shell/invocation.h"
#include "platform/shell/native_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

using app_main::RunMode;
using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;

// Answers are kept in arrival order. A call's reply writes here through a reference, and dropping
// the last copy of an unanswered reply writes too, so a Captured is declared before the calls that
// use it.
struct Captured {
    std::vector<CommandResult> answers;
};

// Builds a call that appears to come from the window labelled `dashboard`. `states` is left at its
// default, so a test that needs managed state sets it afterwards.
Invocation call_of(std::string name, Json body, Captured &captured) {
    Invocation call;
    call.command = std::move(name);
    call.body = std::move(body);
    call.window_label = "dashboard";
    call.reply = platform::shell::Reply([&captured](const CommandResult &r) { captured.answers.push_back(r); });
    return call;
}

// Tasks are queued here and run when the test says so.
struct QueueSpawner {
    // Running a task does not remove it, so index 0 stays the first call spawned whatever has run
    // since.
    std::vector<std::function<void()>> tasks;
    // The returned function holds `this`, so the queue has to outlive each spawner and must not be
    // moved meanwhile.
    platform::shell::TaskSpawner spawner() {
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
};

// The counts tie together: 88 on the main thread plus 65 on tasks make 153, and 12 of those 65 run
// in a command span, leaving 53 plain tasks. Adding, removing or moving a command means changing
// these numbers too.
TEST(CommandTable, HoldsThe153NamesWithTheirRunModes) {
    const auto table = app_main::command_table();
    EXPECT_EQ(table.size(), 153u);
    std::map<RunMode, int> by_mode;
    // A set drops repeats, so its size reaches 153 only when no name is registered twice.
    std::set<std::string_view> names;
    for (const auto &command : table) {
        ++by_mode[command.runs];
        names.insert(command.name);
    }
    EXPECT_EQ(names.size(), 153u);
    EXPECT_EQ(by_mode[RunMode::main_thread], 88);
    EXPECT_EQ(by_mode[RunMode::task] + by_mode[RunMode::task_in_command_span], 65);
    EXPECT_EQ(by_mode[RunMode::task_in_command_span], 12);
    // Twelve names, as many as the count above allows, so the two checks together fix exactly
    // which commands run in a command span.
    for (const char *name : {"check_session", "get_auth_state", "handle_auth_callback", "init_auth", "logout",
                             "refresh_tokens", "start_web_login", "start_recording", "stop_recording",
                             "polish_last_transcription", "transcribe", "transcribe_and_inject"})
        EXPECT_EQ(app_main::find_command(name)->runs, RunMode::task_in_command_span) << name;
    EXPECT_EQ(app_main::find_command("pause_hotkey_listener")->runs, RunMode::task);
    EXPECT_EQ(app_main::find_command("get_settings")->runs, RunMode::main_thread);
    EXPECT_EQ(app_main::find_command("broadcast_theme_change")->module, "webview_policy");
    // Two names, one behaviour: both are held.
    EXPECT_NE(app_main::find_command("open_input_monitoring_settings"), nullptr);
    EXPECT_NE(app_main::find_command("open_microphone_privacy_settings"), nullptr);
}

// A name that is not in the table makes the handler return false, with nothing queued. The
// variants differ from `quit_app` by case, by a blank at either end or by missing characters.
TEST(CommandTable, NamesMatchByteForByte) {
    QueueSpawner queue;
    for (const char *name : {"Quit_app", "quit_app ", " quit_app", "quit", "QUIT_APP", ""}) {
        Captured captured;
        Invocation call = call_of(name, Json::object(), captured);
        EXPECT_FALSE(app_main::invoke_handler(call, queue.spawner())) << name;
        // `call` is still in scope and holds its reply, so the answer for a dropped call has not
        // been sent at this point.
        EXPECT_TRUE(captured.answers.empty()) << name;
    }
    EXPECT_TRUE(queue.tasks.empty());
}

TEST(CommandTable, MainThreadCommandsAnswerBeforeReturning) {
    QueueSpawner queue;
    Captured captured;
    Invocation call = call_of("get_window_label", Json::object(), captured);
    ASSERT_TRUE(app_main::invoke_handler(call, queue.spawner()));
    ASSERT_EQ(captured.answers.size(), 1u);
    // The body carries no arguments; this text is the window label that call_of put on the call.
    EXPECT_EQ(captured.answers[0].value(), "dashboard");
    EXPECT_TRUE(queue.tasks.empty());
}

TEST(CommandTable, EveryCommandHasItsRoutine) {
    for (const auto &command : app_main::command_table()) EXPECT_NE(command.routine, nullptr) << command.name;
}

TEST(CommandTable, TwoTaskCallsMayBeAnsweredInEitherOrder) {
    QueueSpawner queue;
    Captured first, second;
    Invocation a = call_of("get_models", Json::object(), first);
    Invocation b = call_of("get_models", Json::object(), second);
    app_main::invoke_handler(a, queue.spawner());
    app_main::invoke_handler(b, queue.spawner());
    // Runs the task of `b` before that of `a`. Each task answers through its own call's reply, so
    // `second` fills while `first` stays empty.
    queue.tasks[1]();
    EXPECT_TRUE(first.answers.empty());
    EXPECT_EQ(second.answers.size(), 1u);
    queue.tasks[0]();
    EXPECT_EQ(first.answers.size(), 1u);
}

TEST(CommandTable, ArgumentDecodingTexts) {
    // Only failures to decode the argument carry this prefix. The last three cases decode to a
    // string and are then refused by the command's own check, which answers with the bare text.
    const std::string prefix = "invalid args `theme` for command `broadcast_theme_change`: ";
    struct Case {
        const char *what;
        // Holds the same two forms as a call's body, parsed JSON or raw bytes, so a case can be
        // assigned to it directly.
        std::variant<Json, std::vector<std::uint8_t>> body;
        std::string expected;
    };
    const Case cases[] = {
        {"missing key", Json::object(), prefix + "command broadcast_theme_change missing required key theme"},
        {"body not an object", Json::array({"light"}),
         prefix + "command broadcast_theme_change missing required key theme"},
        {"bytes payload", std::vector<std::uint8_t>{1, 2},
         prefix + "command broadcast_theme_change expected a value for key theme but the IPC call used a bytes payload"},
        {"wrong form", Json{{"theme", 5}}, prefix + "type must be string, but is number"},
        {"null for a required text", Json{{"theme", nullptr}}, prefix + "type must be string, but is null"},
        {"not one of the themes", Json{{"theme", "dark"}}, "Invalid theme"},
        {"case matters", Json{{"theme", "Light"}}, "Invalid theme"},
        {"no trailing blank", Json{{"theme", "black "}}, "Invalid theme"},
    };
    QueueSpawner queue;
    for (const auto &c : cases) {
        Captured captured;
        // call_of takes only JSON, so an empty object stands in until the next line puts the
        // case's real body in place.
        Invocation call = call_of("broadcast_theme_change", Json::object(), captured);
        call.body = c.body;
        // True means the name was found, not that the command succeeded: bad arguments still
        // return true and the error travels through the reply.
        ASSERT_TRUE(app_main::invoke_handler(call, queue.spawner()));
        ASSERT_EQ(captured.answers.size(), 1u) << c.what;
        EXPECT_EQ(captured.answers[0].error(), c.expected) << c.what;
    }
}

TEST(CommandTable, OptionalArgumentsMayBeAbsentOrNull) {
    Captured captured;
    for (const Json &body : {Json::object(), Json{{"bottomInset", nullptr}}}) {
        Invocation call = call_of("x", body, captured);
        auto value = platform::shell::optional_arg<double>(call, "bottomInset");
        // Two layers: the outer one tells whether decoding worked, the inner one whether a value
        // was given. An absent key and a null both decode well and give an empty inner value.
        ASSERT_TRUE(value.has_value());
        EXPECT_FALSE(value->has_value());
    }
    Invocation call = call_of("x", Json{{"bottomInset", 4.5}}, captured);
    EXPECT_EQ(platform::shell::optional_arg<double>(call, "bottomInset").value(), 4.5);
    // Text is not converted to a number, even when it reads as one; optional covers absence, not a
    // wrong type.
    call.body = Json{{"bottomInset", "4"}};
    EXPECT_EQ(platform::shell::optional_arg<double>(call, "bottomInset").error(),
              "invalid args `bottomInset` for command `x`: type must be number, but is string");
}

struct ConfigStateStandIn {
    int value = 7;
};

TEST(CommandTable, ManagedStatesAreFoundByTypeOrNamedWhenMissing) {
    Captured captured;
    platform::shell::StateStore states;
    Invocation call = call_of("get_settings", Json::object(), captured);
    call.states = &states;
    // Nothing is managed yet, so the lookup returns an error naming both the state and the
    // command.
    auto missing = platform::shell::state<ConfigStateStandIn>(call, "configState");
    ASSERT_FALSE(missing.has_value());
    const std::string text = missing.error().get<std::string>();
    EXPECT_NE(text.find("`configState`"), std::string::npos);
    EXPECT_NE(text.find("`get_settings`"), std::string::npos);
    // The call points at the store rather than holding its contents, so a state managed after the
    // call was built is still found.
    states.manage(std::make_shared<ConfigStateStandIn>());
    EXPECT_EQ(platform::shell::state<ConfigStateStandIn>(call, "configState").value()->value, 7);
}

TEST(CommandTable, AReplyIsSentOnceAndADroppedCallIsNotLeftHanging) {
    Captured captured;
    {
        Invocation call = call_of("x", Json::object(), captured);
        call.reply.send(Json(1));
        // The first send settles the call; this one is ignored, and leaving the scope adds no
        // answer either.
        call.reply.send(Json(2));
    }
    ASSERT_EQ(captured.answers.size(), 1u);
    EXPECT_EQ(captured.answers[0].value(), 1);

    Captured dropped;
    {
        Invocation call = call_of("x", Json::object(), dropped);
        // Both copies go at the closing brace without an answer, yet just one NO_ANSWER arrives,
        // sent when the last of them is gone.
        platform::shell::Reply copy = call.reply;  // copies share the one call
    }
    ASSERT_EQ(dropped.answers.size(), 1u);
    EXPECT_EQ(dropped.answers[0].error(), platform::shell::NO_ANSWER);
}

}  // namespace

namespace {

TEST(CommandTable, ARecordErrorKeepsItsShape) {
    const auto error = platform::shell::native_error_json("STORAGE_FULL", "The disk is full", "resolve-locally");
    // Comparing the whole text fixes the key names, their order and the absence of extra keys.
    EXPECT_EQ(error.dump(), R"({"code":"STORAGE_FULL","message":"The disk is full","recovery":"resolve-locally"})");
    EXPECT_EQ(platform::shell::native_error_json("X", "y")["recovery"], "none");
    Captured captured;
    Invocation call = call_of("x", Json::object(), captured);
    call.reply.send(std::unexpected(error));
    EXPECT_EQ(captured.answers.at(0).error(), error);  // passed on unchanged, not flattened to text
}

}  // namespace
