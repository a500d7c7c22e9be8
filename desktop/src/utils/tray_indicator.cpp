#include "utils/tray_indicator.h"

namespace utils::tray {

std::expected<void, std::string> IndicatorTrayBackend::create(TrayIconSpec spec) {
    std::vector<platform::tray::MenuEntry> entries;
    for (const MenuItem &item : spec.menu) entries.push_back({item.id, item.label, item.enabled});
    // Indicators always open the menu on a click and report no icon clicks,
    // so on_icon is never called here; the menu's "Open Dashboard" remains.
    return registry_.create(spec.id, spec.rgba, ICON_SIZE, entries, std::move(spec.on_menu));
}

bool IndicatorTrayBackend::remove(std::string_view id) { return registry_.remove(id); }

}  // namespace utils::tray
