// One running instance per user. The first process listens on a Unix
// socket in a folder only its user can enter; a later launch connects,
// hands over its arguments and working directory, and ends. The listener
// accepts a message only from a peer of the same user id. Arguments and the
// folder are handed over byte for byte, UTF-8 or not.
#pragma once

#include <chrono>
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
    // (primary), it handed its launch to the running one (forwarded), or an
    // instance is running but did not take the launch (not_taken says why;
    // this process must end without becoming a second primary).
    struct Claim {
        std::unique_ptr<SingleInstance> primary;  // null when forwarded or not taken
        std::string not_taken;                    // empty unless a running instance did not take it
    };

    // `folder` is created with mode 0700 when missing and refused when it
    // belongs to someone else or others may enter it. Only a socket nobody
    // listens on is taken over; a running instance gets `answer_limit` to
    // take the launch.
    static std::expected<Claim, std::string> claim(
        const std::filesystem::path &folder, const SecondLaunch &self, Handler handler,
        std::chrono::milliseconds answer_limit = std::chrono::seconds(5));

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
