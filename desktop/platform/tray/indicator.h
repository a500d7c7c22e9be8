// Tray icons on the panel through libayatana-appindicator3 (or
// libappindicator3 when it is missing), opened with dlopen on first use.
// Main thread only; GTK must be initialised.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tray {

struct MenuEntry {
    std::string id;
    std::string label;
    bool enabled = true;
};

// The file name of the indicator library in use, or why none could be
// loaded.
std::expected<std::string, std::string> load_library();

// The icons created by this process, found again by id.
class IndicatorRegistry {
public:
    IndicatorRegistry();
    ~IndicatorRegistry();
    IndicatorRegistry(const IndicatorRegistry &) = delete;
    IndicatorRegistry &operator=(const IndicatorRegistry &) = delete;

    // `rgba` is size x size pixels, rows from the top. `on_item` gets the id
    // of an activated menu entry.
    std::expected<void, std::string> create(std::string_view id, const std::vector<std::uint8_t> &rgba,
                                            std::uint32_t size, const std::vector<MenuEntry> &entries,
                                            std::function<void(const std::string &)> on_item);
    // Takes the icon off the panel and forgets it; false when unknown. The
    // last one takes the temporary folder of the icon files with it.
    bool remove(std::string_view id);

    // The menu labels of an icon as built, in order (empty when unknown).
    std::vector<std::string> menu_labels(std::string_view id) const;
    // Activates a menu entry as a click would; false when not found.
    bool activate(std::string_view id, std::string_view entry_id);

private:
    struct Icon;
    void remove_icon_folder();
    std::vector<std::unique_ptr<Icon>> icons_;
    std::string icon_dir_;
};

}  // namespace platform::tray
