#include "commands/window.h"

#include "platform/shell/main_thread.h"

namespace commands::window {

platform::shell::CommandResult get_window_label(platform::shell::Invocation &call) { return call.window_label; }

void surface_widget_window(platform::shell::Shell &app) {
    platform::shell::post_to_main([&app]() {
        if (platform::shell::Window *pill = app.window("main")) pill->show();
    });
}

}  // namespace commands::window
