// One running instance per user. The first process listens on a Unix
// socket in a folder only its user can enter; a later launch connects,
// hands over its arguments and working directory, and ends. The listener
// accepts a message only from a peer of the same user id.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::desktop {

struct SecondLaunch {
    std::vector<std::string> args;  // the second process's argv, program name first
    std::string cwd;
};

class SingleInstance {
public:
    // Called on the listener's thread for each accepted second launch.
    using Handler = std::function<void(SecondLaunch)>;

    // The outcome of claiming the instance: this process now listens
    // (primary) or it handed its launch to the running one (forwarded).
    struct Claim {
        std::unique_ptr<SingleInstance> primary;  // null when forwarded
    };

    // `folder` is created with mode 0700 when missing and refused when it
    // belongs to someone else or others may enter it.
    static std::expected<Claim, std::string> claim(const std::filesystem::path &folder, const SecondLaunch &self,
                                                   Handler handler);

    // $XDG_RUNTIME_DIR/<app_id>, or /tmp/<app_id>-<uid> when that is unset.
    static std::filesystem::path default_folder(const std::string &app_id);

    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

private:
    SingleInstance() = default;
    struct Listener;
    std::unique_ptr<Listener> listener_;
};

}  // namespace platform::desktop
