// The tray backend the program uses: icons on the panel through the
// desktop's indicator library.
#pragma once

#include "platform/tray/indicator.h"
#include "utils/tray.h"

namespace utils::tray {

class IndicatorTrayBackend final : public TrayBackend {
public:
    std::expected<void, std::string> create(TrayIconSpec spec) override;
    bool remove(std::string_view id) override;
    platform::tray::IndicatorRegistry &registry() { return registry_; }

private:
    platform::tray::IndicatorRegistry registry_;
};

}  // namespace utils::tray

namespace platform::shell {
class Shell;
}

namespace utils::tray {

// The backend the program's tray lives in, made on first use and kept for
// the life of the process. Main thread only.
IndicatorTrayBackend &program_backend();

// The program's tray icon: "Open Dashboard" shows the dashboard, "Quit
// Quillory" runs the quit sequence. Main thread.
std::expected<void, std::string> setup_tray(platform::shell::Shell &app);
// Takes the icon off the panel once; later calls do nothing. From any
// thread: off the main thread the removal is queued to it.
void remove_tray(platform::shell::Shell &app);

}  // namespace utils::tray
