// What a press of one of the program's global shortcuts does: the
// correction shortcut opens the correction of the last dictation, any other
// surfaces the pill. Shortcuts are registered by the setup sequence
// (utils/hotkey.h); the shell is built with the facility and this handler.
#pragma once

#include "platform/global_shortcut/global_shortcuts.h"
#include "platform/shell/shell.h"

#include <functional>
#include <optional>
#include <string>

namespace app_main {

void on_global_shortcut(platform::shell::Shell &app, const platform::global_shortcut::Shortcut &shortcut,
                        platform::global_shortcut::ShortcutState state);

// The decision itself, apart from the shell: `correction` is the stored
// correction shortcut text (none when unset or the settings are not there).
struct GlobalShortcutActions {
    std::function<void()> correct_last_dictation;
    std::function<void()> surface_pill;
};
void handle_global_shortcut(const std::optional<std::string> &correction,
                            const platform::global_shortcut::Shortcut &shortcut,
                            platform::global_shortcut::ShortcutState state, const GlobalShortcutActions &actions);

// Gives the shell its global-shortcut facility, with no shortcut registered
// yet; presses reach on_global_shortcut on the main thread while the shell
// lives.
void install_global_shortcuts(platform::shell::Shell &app);

}  // namespace app_main
