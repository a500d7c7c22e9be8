#pragma once

#include "platform/shell/invocation.h"

// IPC entry points of the windows.
namespace commands::window {

// The label of the calling window: "dashboard" or "main".
platform::shell::CommandResult get_window_label(platform::shell::Invocation &call);

}  // namespace commands::window
