/*
 * Routes a global shortcut press to one of two actions and gives the shell the facility that
 * delivers such presses. The facility's callbacks are posted to the main loop, where
 * on_global_shortcut reads the stored correction shortcut and handle_global_shortcut chooses the
 * action.
 */
#include "main/global_shortcut.h"

#include "commands/history_correction.h"
#include "commands/window.h"
#include "main/app_main_internal.h"
#include "platform/log/log.h"
#include "platform/shell/main_thread.h"
#include "storage/config_state.h"

#include <memory>

namespace app_main {
namespace {
using detail::TARGET;
}  // namespace

void handle_global_shortcut(const std::optional<std::string> &correction,
                            const platform::global_shortcut::Shortcut &shortcut,
                            platform::global_shortcut::ShortcutState state, const GlobalShortcutActions &actions) {
    if (state != platform::global_shortcut::ShortcutState::pressed) return;
    if (correction) {
        const auto parsed = platform::global_shortcut::parse(*correction);
        // The stored text is parsed and compared as a shortcut, not as a string. Text that does
        // not parse matches nothing, so the press surfaces the pill.
        if (parsed && *parsed == shortcut) {
            actions.correct_last_dictation();
            return;
        }
    }
    platform::log::debug(TARGET, "Global shortcut triggered: {}", shortcut.debug_form());
    actions.surface_pill();
}

void on_global_shortcut(platform::shell::Shell &app, const platform::global_shortcut::Shortcut &shortcut,
                        platform::global_shortcut::ShortcutState state) {
    // Tested here as well as in the handler, so that a release does not cost a settings snapshot.
    if (state != platform::global_shortcut::ShortcutState::pressed) return;
    std::optional<std::string> correction;
    if (auto config = app.states().find<storage::ConfigState>())
        correction = config->snapshot().config.hotkeys.correct_last_dictation;
    handle_global_shortcut(correction, shortcut, state,
                           {[&app]() { (void)commands::history_correction::correct_last_dictation(app); },
                            [&app]() { commands::window::surface_widget_window(app); }});
}

void install_global_shortcuts(platform::shell::Shell &app) {
    // A press queued on the main loop after the shell is gone finds the
    // facility gone too and is dropped.
    auto alive = std::make_shared<std::weak_ptr<platform::global_shortcut::GlobalShortcuts>>();
    // The poster is built before the facility exists, so it captures a cell filled just
    // afterwards. The cell holds a weak pointer because a strong one would let the facility keep
    // itself alive through its own callback.
    auto shortcuts = std::make_shared<platform::global_shortcut::GlobalShortcuts>(
        [&app](const platform::global_shortcut::Shortcut &shortcut, platform::global_shortcut::ShortcutState state) {
            on_global_shortcut(app, shortcut, state);
        },
        [alive](std::function<void()> call) {
            platform::shell::post_to_main([alive, call = std::move(call)]() {
                if (auto keep = alive->lock()) call();
            });
        });
    *alive = shortcuts;
    app.states().manage(shortcuts);
}

}  // namespace app_main
