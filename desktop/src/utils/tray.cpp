/*
 * Draws the tray icon, describes its menu and turns the backend's events into the actions the
 * caller supplied. setup_tray hands the backend a spec whose two callbacks hold their own copies
 * of the actions, so they stay usable after it returns. Two process-wide flags serve remove_tray:
 * one lets it act a single time, the other picks its log message when no icon was found.
 */
#include "utils/tray.h"

#include "platform/log/log.h"

#include <cmath>

namespace utils::tray {

namespace {
constexpr std::string_view TARGET = "quillory_desktop_lib::utils::tray";

// log_text and report_text are prefixes that the error is appended to. The log line is written
// even when no capture_err is set.
void report_show_failure(const TrayActions &actions, const std::string &error, std::string_view log_text,
                         std::string_view report_text, std::string_view trigger) {
    platform::log::error(TARGET, "{}{}", log_text, error);
    if (actions.capture_err) {
        actions.capture_err(std::string(report_text) + error, "tray", {{"trigger", std::string(trigger)}});
    }
}

std::vector<std::uint8_t> draw_icon() {
    // A filled disc with a microphone-like bar, drawn once; the one-pixel
    // border stays transparent so panels never clip a coloured edge.
    std::vector<std::uint8_t> pixels(ICON_SIZE * ICON_SIZE * 4, 0);
    // For a size of 128 the centre is 63.5, between pixels 63 and 64, which keeps the picture
    // symmetric.
    const double c = (ICON_SIZE - 1) / 2.0;
    for (std::uint32_t y = 1; y + 1 < ICON_SIZE; ++y) {
        for (std::uint32_t x = 1; x + 1 < ICON_SIZE; ++x) {
            const double d = std::hypot(x - c, y - c);
            // The radius is 61.5, so the disc covers columns and rows 3 to 124.
            if (d > c - 2) continue;
            std::uint8_t *p = &pixels[(y * ICON_SIZE + x) * 4];
            // The white bar covers columns 50 to 77 and rows 29 to 87, well inside the disc.
            const bool bar = std::abs(x - c) < 14 && y > 28 && y < 88;
            p[0] = bar ? 0xff : 0x1f;
            p[1] = bar ? 0xff : 0x29;
            p[2] = bar ? 0xff : 0x37;
            p[3] = 0xff;
        }
    }
    return pixels;
}
}  // namespace

// Drawn on the first call; the reference stays valid for later callers because the pixels are
// static.
const std::vector<std::uint8_t> &icon_rgba() {
    static const std::vector<std::uint8_t> pixels = draw_icon();
    return pixels;
}

// The ids must match the strings compared in handle_menu_event, which ignores an id it does not
// know.
std::vector<MenuItem> menu_items() { return {{"open_dashboard", "Open Dashboard", true}, {"quit", "Quit Quillory", true}}; }

std::expected<void, std::string> setup_tray(TrayBackend &backend, TrayActions actions) {
    platform::log::info(TARGET, "Setting up system tray");
    TrayIconSpec spec;
    spec.id = std::string(TRAY_ID);
    spec.rgba = icon_rgba();
    spec.menu = menu_items();
    // A left click opens the dashboard through the icon handler instead.
    spec.menu_on_left_click = false;
    spec.on_menu = [actions](const std::string &id) { handle_menu_event(actions, id); };
    spec.on_icon = [actions](const IconEvent &event) { handle_icon_event(actions, event); };
    // A failed create returns before the flag is set, so remove_tray later reports that setup
    // never succeeded.
    if (auto built = backend.create(std::move(spec)); !built) return built;
    TRAY_SETUP_OK = true;
    platform::log::info(TARGET, "System tray setup complete");
    return {};
}

// quit and show_dashboard are called without a test for being set, so both must be filled in;
// calling an empty std::function throws.
void handle_menu_event(const TrayActions &actions, const std::string &item_id) {
    if (item_id == "quit") {
        platform::log::info(TARGET, "Tray menu: Quit clicked");
        actions.quit();
    } else if (item_id == "open_dashboard") {
        platform::log::info(TARGET, "Tray menu: Open Dashboard clicked");
        if (auto shown = actions.show_dashboard(); !shown) {
            report_show_failure(actions, shown.error(), "Failed to open dashboard: ",
                                "show_dashboard from tray menu failed: ", "tray.menu.open_dashboard");
        }
    }
}

void handle_icon_event(const TrayActions &actions, const IconEvent &event) {
    // Acting only on the release makes one press and release open the dashboard once.
    if (event.kind != IconEvent::Kind::click || event.button != IconEvent::Button::left || !event.released) return;
    platform::log::info(TARGET, "Tray icon: left-click → opening dashboard");
    if (auto shown = actions.show_dashboard(); !shown) {
        report_show_failure(actions, shown.error(), "Failed to open dashboard from tray click: ",
                            "show_dashboard from tray click failed: ", "tray.left_click");
    }
}

void remove_tray(TrayBackend &backend) {
    // exchange returns the old value, so of several simultaneous calls only one goes on. The flag
    // is set before the backend is asked, so a call that finds no icon also uses up the single
    // removal.
    if (TRAY_REMOVED.exchange(true)) return;
    if (backend.remove(TRAY_ID)) {
        platform::log::info(TARGET, "Tray icon removed");
    } else if (TRAY_SETUP_OK) {
        platform::log::warn(TARGET, "remove_tray: tray '{}' was set up but is already gone", TRAY_ID);
    } else {
        platform::log::debug(TARGET, "remove_tray: no tray to remove (setup never succeeded)");
    }
}

}  // namespace utils::tray
