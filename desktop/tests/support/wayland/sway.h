// A real Wayland session for tests: Debian's sway on its headless backend
// with XWayland, started by the test itself. sway refuses to run as root,
// so it runs as the unprivileged user "nobody" with a runtime folder of its
// own; it lets root's X clients into its XWayland (xhost), and root's
// Wayland clients reach its socket by path. While it lives, this process
// sees a Wayland session: WAYLAND_DISPLAY, DISPLAY (its XWayland) and
// XDG_SESSION_TYPE.
#pragma once

#include "support/claim.h"
#include "support/x11/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support::wayland {

class HeadlessSway {
public:
    HeadlessSway() {
        runtime_ = test_support::claim::short_folder("sway");
        constexpr uid_t NOBODY = 65534;
        constexpr gid_t NOGROUP = 65534;
        if (::chown(runtime_.c_str(), NOBODY, NOGROUP) != 0) throw std::runtime_error("cannot hand over the runtime folder");
        // Commands of the configuration run with the session's DISPLAY: let
        // root's X clients in, then say which display that is.
        std::ofstream(runtime_ / "config") << "xwayland force\n"
                                           << "exec sh -c 'xhost +si:localuser:root >/dev/null && echo \"ready $DISPLAY $WAYLAND_DISPLAY\"'\n";
        server_.emplace(std::vector<std::string>{
                "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i", "HOME=" + runtime_.string(),
                "XDG_RUNTIME_DIR=" + runtime_.string(), "WLR_BACKENDS=headless", "WLR_HEADLESS_OUTPUTS=1", "WLR_LIBINPUT_NO_DEVICES=1",
                "WLR_RENDERER=pixman", "PATH=/usr/bin:/bin", "sway", "--config", (runtime_ / "config").string()});
        std::optional<std::string> line;
        while ((line = server_->read_line()) && !line->starts_with("ready ")) {
        }
        if (!line) throw std::runtime_error("sway did not start its session");
        std::istringstream fields(line->substr(6));
        std::string socket;
        if (!(fields >> display_ >> socket)) throw std::runtime_error("sway said: " + *line);
        save("WAYLAND_DISPLAY", previous_wayland_);
        save("DISPLAY", previous_display_);
        save("XDG_SESSION_TYPE", previous_session_);
        ::setenv("WAYLAND_DISPLAY", (runtime_ / socket).c_str(), 1);
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    }
    ~HeadlessSway() {
        server_.reset();
        restore("WAYLAND_DISPLAY", previous_wayland_);
        restore("DISPLAY", previous_display_);
        restore("XDG_SESSION_TYPE", previous_session_);
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }
    HeadlessSway(const HeadlessSway &) = delete;
    HeadlessSway &operator=(const HeadlessSway &) = delete;

    const std::string &x_display() const { return display_; }

private:
    static void save(const char *name, std::optional<std::string> &slot) {
        if (const char *value = std::getenv(name)) slot = value;
    }
    static void restore(const char *name, const std::optional<std::string> &slot) {
        if (slot)
            ::setenv(name, slot->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::filesystem::path runtime_;
    std::optional<test_support::x11::Process> server_;
    std::string display_;
    std::optional<std::string> previous_wayland_, previous_display_, previous_session_;
};

}  // namespace test_support::wayland
