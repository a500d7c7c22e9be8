// Two task-local values of a span-wrapped command: its current stage, which
// the command body sets as it proceeds and failure reports carry as
// "diagnostic.stage", and whether the HTTP telemetry already reported a
// failed exchange of this command (so the span does not report it twice).
// Outside a span the stage reads "command", setting it does nothing, and the
// flag is never set.
#pragma once

#include "platform/runtime/task_local.h"

#include <asio/awaitable.hpp>

#include <string_view>
#include <utility>

namespace observability {

// Stage names are static texts chosen by the command bodies.
using Stage = const char *;

inline const platform::runtime::TaskLocal<Stage> COMMAND_STAGE;
inline const platform::runtime::TaskLocal<bool> HTTP_OUTCOME_CAPTURED_IN_COMMAND;

inline constexpr Stage DEFAULT_STAGE = "command";

// The stage in force, or "command" when no span or branch has one in scope.
std::string_view current_command_stage();
// Replaces the stage in force; does nothing outside a span or branch.
void set_command_stage(Stage stage);

void mark_http_outcome_captured_in_command();
// The flag's value, reset to false; false outside a span.
bool take_http_outcome_captured_in_command();

// Runs `body`, a step of a command that runs several steps at once within its
// own task, with a stage of its own that starts at `stage`; yields the body's
// result and the branch's stage when it finished. The command's own stage is
// untouched.
template <class R>
asio::awaitable<std::pair<R, std::string_view>> command_branch(Stage stage, asio::awaitable<R> body) {
    auto run = [](asio::awaitable<R> inner) -> asio::awaitable<std::pair<R, std::string_view>> {
        R result = co_await std::move(inner);
        co_return std::pair<R, std::string_view>{std::move(result), current_command_stage()};
    };
    co_return co_await COMMAND_STAGE.scope(stage, run(std::move(body)));
}

}  // namespace observability
