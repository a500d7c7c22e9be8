#pragma once
// The single in-memory owner of the live settings. Readers take copies with
// snapshot(); every change goes through update(), which saves the changed
// copy durably before it becomes live and then tells the change listener.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "storage/config.h"
#include "platform/runtime/sync.h"

namespace storage::config_state {

using storage::config::Config;

// The largest integer the page's numbers hold exactly; the generation stops
// there.
inline constexpr std::uint64_t MAX_GENERATION = (std::uint64_t{1} << 53) - 1;
inline constexpr std::string_view POISONED_TEXT = "config write-serial lock poisoned";

struct ConfigSnapshot {
    Config config;
    std::uint64_t generation = 0;
};

class ConfigState {
public:
    // Applies a change to the candidate copy; an error text refuses it. A
    // change must not call update() (the writer lock is not re-entrant).
    using Change = std::function<std::expected<void, std::string>(Config&)>;
    using Listener = std::function<void(const ConfigSnapshot&)>;

    // `recovering`: the settings file could not be loaded and `config` is the
    // recovery configuration. The file then stays as it is until the user
    // changes a setting through update().
    explicit ConfigState(Config config, bool recovering = false);
    ConfigState(const ConfigState&) = delete;
    ConfigState& operator=(const ConfigState&) = delete;

    ConfigSnapshot snapshot() const;

    // Lock the writer -> copy -> change -> save -> publish -> unlock ->
    // notify. An exception escaping the change poisons the writer lock for
    // the rest of the launch; every later update then answers
    // "config write-serial lock poisoned".
    std::expected<void, std::string> update(const Change& change);

    // A change the program makes on its own (a notice shown once): saved
    // like update(), except while recovering, when it lives in memory for
    // this run and the file is left alone.
    std::expected<void, std::string> update_program_flag(const Change& change);

    bool recovering() const { return recovering_.load(); }

    // Steps of update(), public for the page-facing code that documents them.
    ConfigSnapshot publish(Config config);
    void notify(const ConfigSnapshot& snapshot) const;

    // Replaces the one change listener.
    void set_listener(Listener listener);

    static constexpr std::uint64_t next_generation(std::uint64_t generation) {
        return generation >= MAX_GENERATION ? MAX_GENERATION : generation + 1;
    }

    // Starts the counter elsewhere than 0 (tests of its saturation only).
    void set_generation_for_tests(std::uint64_t generation);

private:
    std::expected<void, std::string> apply(const Change& change, bool program_flag);

    std::atomic<bool> recovering_;
    mutable std::shared_mutex live_mutex_;
    Config live_;
    std::uint64_t generation_ = 0;

    mutable std::shared_mutex listener_mutex_;
    std::shared_ptr<const Listener> listener_;

    platform::runtime::PoisonableMutex<> write_serial_;
};

}  // namespace storage::config_state

namespace storage {
using config_state::ConfigSnapshot;
using config_state::ConfigState;
}  // namespace storage
