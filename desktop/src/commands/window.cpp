#include "commands/window.h"

namespace commands::window {

platform::shell::CommandResult get_window_label(platform::shell::Invocation &call) { return call.window_label; }

}  // namespace commands::window
