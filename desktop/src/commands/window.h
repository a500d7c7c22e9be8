#pragma once

#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

// IPC entry points of the windows.
namespace commands::window {

// The label of the calling window: "dashboard" or "main".
platform::shell::CommandResult get_window_label(platform::shell::Invocation &call);

// Brings the pill into view without taking the focus (from any thread).
// Stand-in until the pill's placement is built: shows the window as it is.
void surface_widget_window(platform::shell::Shell &app);

}  // namespace commands::window
