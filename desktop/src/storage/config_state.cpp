/*
 * Holds the live settings with their generation and passes both kinds of change through one path,
 * which edits a copy and swaps it in after the save has succeeded. The writer lock spans copy,
 * save and swap, so changes run one after another. The live lock is held just for the copy and the
 * swap, so readers do not wait for the disk.
 */
#include "storage/config_state.h"

#include <mutex>
#include <utility>

namespace storage::config_state {

ConfigState::ConfigState(Config config, bool recovering) : recovering_(recovering), live_(std::move(config)) {}

ConfigSnapshot ConfigState::snapshot() const {
    std::shared_lock lock(live_mutex_);
    return ConfigSnapshot{live_, generation_};
}

std::expected<void, std::string> ConfigState::update(const Change& change) { return apply(change, false); }

std::expected<void, std::string> ConfigState::update_program_flag(const Change& change) { return apply(change, true); }

std::expected<void, std::string> ConfigState::apply(const Change& change, bool program_flag) {
    ConfigSnapshot published;
    {
        auto serial = write_serial_.lock();
        if (serial.poisoned()) {
            return std::unexpected(std::string(POISONED_TEXT));
        }
        // Taken under the writer lock, so a change always starts from the
        // result of the one before it.
        Config candidate = snapshot().config;
        // A refused change returns before the save, so the file, the live settings and the
        // generation all stay as they were.
        if (auto changed = change(candidate); !changed) {
            return std::unexpected(std::move(changed.error()));
        }
        // Checked under the writer lock: a user's change that saved has made
        // the file the program's again.
        if (!(program_flag && recovering_.load())) {
            if (auto saved = Config::save(candidate); !saved) {
                return std::unexpected(std::move(saved.error()));
            }
            recovering_ = false;
        }
        published = publish(std::move(candidate));
    }
    // Runs after the writer lock is released, so a listener may itself call update() without
    // deadlocking.
    notify(published);
    return {};
}

ConfigSnapshot ConfigState::publish(Config config) {
    std::unique_lock lock(live_mutex_);
    live_ = std::move(config);
    generation_ = next_generation(generation_);
    return ConfigSnapshot{live_, generation_};
}

void ConfigState::notify(const ConfigSnapshot& snapshot) const {
    // The pointer is copied under the lock and called outside it: a listener may replace itself,
    // and the old one stays alive until its call returns.
    std::shared_ptr<const Listener> listener;
    {
        std::shared_lock lock(listener_mutex_);
        listener = listener_;
    }
    if (listener && *listener) {
        (*listener)(snapshot);
    }
}

void ConfigState::set_listener(Listener listener) {
    auto next = std::make_shared<const Listener>(std::move(listener));
    std::unique_lock lock(listener_mutex_);
    listener_ = std::move(next);
}

void ConfigState::set_generation_for_tests(std::uint64_t generation) {
    std::unique_lock lock(live_mutex_);
    generation_ = generation;
}

}  // namespace storage::config_state
