/*
 * Supplies the model code with its catalogue, hub address, clock, free-space answer and two file
 * hooks, each replaceable at run time. Setters in testing store replacements in one record under a
 * mutex, while the clock sits in a separate atomic pointer. Readers copy a value out under the
 * lock and fall back to the built-in behaviour when nothing is set. Callbacks run after the lock
 * is released, so they may call the setters themselves.
 */
#include "transcription/models_seams.h"

#include "model_hub.h"
#include "storage/io.h"
#include "transcription/models.h"

#include <atomic>
#include <mutex>

namespace transcription::models {

namespace {

struct Seams {
    std::shared_ptr<const Catalogue> catalogue;
    std::optional<testing::Hub> hub;
    std::function<std::optional<std::uint64_t>(const std::filesystem::path &)> available_space;
    std::function<int(const std::filesystem::path &)> write_fault;
    std::function<void(const std::filesystem::path &)> after_hash;
};

std::mutex seam_mutex;
Seams seam_state;
std::atomic<const platform::runtime::MonotonicClock *> seam_clock{nullptr};

// Returns by value, so nothing refers to the guarded record once the lock is gone.
template <class F>
auto read_seams(F read) {
    std::lock_guard lock(seam_mutex);
    return read(seam_state);
}

}  // namespace

std::shared_ptr<const Catalogue> current_catalogue() {
    // The empty deleter is needed because the built-in catalogue is not owned by this pointer.
    static const std::shared_ptr<const Catalogue> builtin(&builtin_catalogue(), [](const Catalogue *) {});
    auto replaced = read_seams([](const Seams &s) { return s.catalogue; });
    return replaced ? replaced : builtin;
}

namespace testing {

void set_catalogue(std::optional<Catalogue> catalogue) {
    std::lock_guard lock(seam_mutex);
    // Callers holding the previous catalogue keep it alive through their own pointer.
    seam_state.catalogue = catalogue ? std::make_shared<const Catalogue>(std::move(*catalogue)) : nullptr;
}

void set_hub(std::optional<Hub> hub) {
    std::lock_guard lock(seam_mutex);
    seam_state.hub = std::move(hub);
}

// The clock is not owned and must outlive its use; null brings back the system clock.
void set_clock(const platform::runtime::MonotonicClock *clock) { seam_clock.store(clock); }

void set_available_space(std::function<std::optional<std::uint64_t>(const std::filesystem::path &)> answer) {
    std::lock_guard lock(seam_mutex);
    seam_state.available_space = std::move(answer);
}

void set_write_fault(std::function<int(const std::filesystem::path &)> fault) {
    std::lock_guard lock(seam_mutex);
    seam_state.write_fault = std::move(fault);
}

void set_after_hash(std::function<void(const std::filesystem::path &)> hook) {
    std::lock_guard lock(seam_mutex);
    seam_state.after_hash = std::move(hook);
}

void reset() {
    {
        std::lock_guard lock(seam_mutex);
        seam_state = {};
    }
    seam_clock.store(nullptr);
}

}  // namespace testing

namespace seams {

std::string hub_base_url() {
    auto hub = read_seams([](const Seams &s) { return s.hub; });
    return hub ? hub->base_url : std::string(hub::BASE_URL);
}

std::optional<std::filesystem::path> hub_ca_file() {
    auto hub = read_seams([](const Seams &s) { return s.hub; });
    return hub ? hub->ca_file : std::nullopt;
}

const platform::runtime::MonotonicClock &clock() {
    const auto *clock = seam_clock.load();
    return clock ? *clock : platform::runtime::system_monotonic_clock();
}

std::optional<std::uint64_t> available_space(const std::filesystem::path &folder) {
    auto answer = read_seams([](const Seams &s) { return s.available_space; });
    return answer ? answer(folder) : storage::io::available_space(folder);
}

int write_fault(const std::filesystem::path &path) {
    auto fault = read_seams([](const Seams &s) { return s.write_fault; });
    // The hook's answer is an errno value, with 0 for no fault.
    return fault ? fault(path) : 0;
}

void after_hash(const std::filesystem::path &path) {
    auto hook = read_seams([](const Seams &s) { return s.after_hash; });
    if (hook) hook(path);
}

}  // namespace seams

}  // namespace transcription::models
