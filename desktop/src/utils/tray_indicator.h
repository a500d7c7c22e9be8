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
