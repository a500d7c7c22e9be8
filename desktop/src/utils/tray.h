// The tray icon with its two-item menu: the way back to the dashboard and
// the ordinary way to quit. The icon itself is made by a backend (the
// desktop's indicator library); the menu logic lives here.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::tray {

inline constexpr std::string_view TRAY_ID = "quillory-main-tray";
inline constexpr std::uint32_t ICON_SIZE = 128;

// Set once the icon has been built; never cleared.
inline std::atomic<bool> TRAY_SETUP_OK{false};
// Set by the first remove_tray; never cleared.
inline std::atomic<bool> TRAY_REMOVED{false};

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
};

struct IconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    Kind kind = Kind::click;
    Button button = Button::left;
    bool released = true;
};

struct TrayIconSpec {
    std::string id;
    std::vector<std::uint8_t> rgba;  // ICON_SIZE x ICON_SIZE, rows from the top
    std::vector<MenuItem> menu;
    bool menu_on_left_click = false;
    std::function<void(const std::string &item_id)> on_menu;
    std::function<void(const IconEvent &)> on_icon;
};

// The shell's tray facility: icons created and removed by id.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    virtual std::expected<void, std::string> create(TrayIconSpec spec) = 0;
    // True when an icon with that id was registered (and is now taken off
    // the panel).
    virtual bool remove(std::string_view id) = 0;
};

// What the menu and icon lead to.
struct TrayActions {
    std::function<std::expected<void, std::string>()> show_dashboard;
    std::function<void()> quit;
    // observability::capture_err: message, category, data entries.
    std::function<void(const std::string &, const std::string &,
                       const std::vector<std::pair<std::string, std::string>> &)>
        capture_err;
};

// The program's icon: a 128 x 128 RGBA picture whose outermost rows and
// columns are transparent.
const std::vector<std::uint8_t> &icon_rgba();

std::vector<MenuItem> menu_items();

std::expected<void, std::string> setup_tray(TrayBackend &backend, TrayActions actions);
void handle_menu_event(const TrayActions &actions, const std::string &item_id);
void handle_icon_event(const TrayActions &actions, const IconEvent &event);
// Safe any number of times from any thread: only the first call removes.
void remove_tray(TrayBackend &backend);

}  // namespace utils::tray
