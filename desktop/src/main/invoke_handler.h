#pragma once

#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

#include <span>
#include <string_view>

// The program's entry module. (Named app_main: a namespace called `main`
// would clash with the entry function itself.)
namespace app_main {

// Where a command runs.
enum class RunMode {
    main_thread,           // decoding, the command and the reply on the main thread
    task,                  // all of it in a task on the asynchronous runtime
    task_in_command_span,  // a task whose body runs inside the command span
};

// The body of one command: decodes its own arguments (platform::shell::arg
// and friends give the texts the page expects) and answers a value or an
// error.
using CommandRoutine = platform::shell::CommandResult (*)(platform::shell::Invocation &call);

struct Command {
    std::string_view name;
    std::string_view module;  // the module that implements it
    RunMode runs;
    CommandRoutine routine;
};

// The fixed table of the 153 registered commands, sorted by name.
std::span<const Command> command_table();

// The entry of `name`, compared byte for byte; null when not held.
const Command *find_command(std::string_view name);

// The table's entry point: false (and no answer) for a name it does not
// hold; otherwise takes the call over and answers it exactly once, on the
// main thread or from a task started with `spawn`.
bool invoke_handler(platform::shell::Invocation &call, const platform::shell::TaskSpawner &spawn);
// The same with the calling shell's runtime.
bool invoke_handler(platform::shell::Invocation &call);

}  // namespace app_main
