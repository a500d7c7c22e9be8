#include "commands/push_to_talk_app.h"

#include "commands/app.h"
#include "commands/audio.h"
#include "commands/window.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/shell.h"

#include <utility>

namespace commands::push_to_talk_app {

namespace {

using platform::shell::Json;

class ShellApp final : public utils::push_to_talk::AppHandle {
public:
    explicit ShellApp(platform::shell::Shell *shell) : shell_(shell) {}

    std::expected<void, std::string> emit(std::string_view event, const Json &payload) override {
        if (!shell_) return std::unexpected(std::string("no application shell"));
        return shell_->emit(event, payload);
    }
    // The windows are made at start-up and live until the program ends, so
    // reading the list off the main thread sees a settled list.
    bool has_window(std::string_view label) override { return shell_ && shell_->window(label) != nullptr; }
    std::expected<void, std::string> post_to_main(std::function<void()> work) override {
        platform::shell::post_to_main(std::move(work));
        return {};
    }
    void surface_widget_window_if_hidden() override {
        if (shell_) window::surface_widget_window_if_hidden(*shell_);
    }
    void pause_released_capture(const std::string &id, bool intake_paused, bool immediate,
                                std::string_view reason) override {
        auto capture = shell_ ? shell_->states().find<audio::ManagedAudioCapture>() : nullptr;
        if (capture) audio::pause_released_capture(*capture, id, intake_paused, immediate, reason);
    }
    std::uint64_t now_ms() override { return audio::now_ms(); }
    std::optional<std::string> appimage_path() override { return app::launch_info().appimage; }

private:
    platform::shell::Shell *shell_;
};

}  // namespace

utils::push_to_talk::AppPtr shell_app(platform::shell::Shell *shell) { return std::make_shared<ShellApp>(shell); }

}  // namespace commands::push_to_talk_app
