#include "application/vocabulary_learning.h"

#include <mutex>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/main_thread.h"
#include "platform/unicode/text.h"
#include "platform/util/time.h"
#include "storage/history.h"
#include "vocabulary/mod.h"

namespace application::vocabulary_learning {

std::atomic<bool> DIRTY{false};
std::atomic<bool> RUNNING{false};

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::application::vocabulary_learning";
constexpr std::int64_t OBSERVED_SECONDS = 7'776'000;

std::mutex seam_mutex;
TaskSpawner spawner_override;
std::function<void()> pass_hook;

bool earlier(const platform::util::Instant &a, const platform::util::Instant &b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

platform::util::Instant instant_of(std::chrono::system_clock::time_point time) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    return {nanos / 1'000'000'000, static_cast<std::int32_t>(nanos % 1'000'000'000)};
}

void spawn_task(std::function<void()> task) {
    TaskSpawner spawner;
    {
        std::lock_guard lock(seam_mutex);
        spawner = spawner_override;
    }
    if (spawner) {
        spawner(std::move(task));
        return;
    }
    // Detached: the task ends by itself once no request is left.
    (void)platform::runtime::spawn_blocking(platform::runtime::process_runtime(), std::move(task));
}

void run_pass_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(seam_mutex);
        hook = pass_hook;
    }
    if (hook) hook();
}

// The event leaves from the main thread: the task is detached and may
// outlive the shell at exit, but work posted once the main loop has ended is
// dropped, so the shell is only touched while it runs.
void announce(platform::shell::Shell &app) {
    auto repository = vocabulary::v2_repository();
    if (!repository) return;
    auto snapshot = (*repository)->snapshot();
    if (!snapshot) return;
    platform::shell::post_to_main([&app, revision = snapshot->revision] {
        (void)app.emit("vocabulary-changed", platform::shell::Json{{"revision", revision}});
    });
}

void learning_task(platform::shell::Shell &app) {
    while (true) {
        do {
            DIRTY.store(false);
            run_pass_hook();
            if (auto analysed = analyze_retained(); !analysed) {
                platform::log::warn(TARGET, "Vocabulary analysis remains pending");
            }
            announce(app);
        } while (DIRTY.load());
        RUNNING.store(false);
        if (!DIRTY.load()) return;
        // A request came in between the last check and the flag's reset;
        // whoever wins the flag runs it.
        bool expected = false;
        if (!RUNNING.compare_exchange_strong(expected, true)) return;
    }
}

}  // namespace

void schedule(platform::shell::Shell &app) {
    DIRTY.store(true);
    bool expected = false;
    if (!RUNNING.compare_exchange_strong(expected, true)) return;
    spawn_task([&app] { learning_task(app); });
}

std::expected<void, std::string> analyze_retained() {
    auto repository = vocabulary::v2_repository();
    if (!repository) return std::unexpected(repository.error());
    auto history = storage::history::HistoryRepository::app();
    if (!history) return std::unexpected(history.error());
    return analyze_retained(**repository, *history);
}

std::expected<void, std::string> analyze_retained(vocabulary::VocabularyV2Repository &library,
                                                  storage::history::HistoryRepository &history) {
    const std::uint64_t epoch = library.learning_epoch();

    auto reset_text = library.learning_reset_at();
    if (!reset_text) return std::unexpected(reset_text.error());
    std::optional<platform::util::Instant> reset_at;
    if (*reset_text) reset_at = platform::util::parse_rfc3339_instant(**reset_text);

    auto page = history.page(0, 500, "");
    if (!page) return std::unexpected(page.error());

    std::vector<std::string> ids;
    ids.reserve(page->records.size());
    for (const auto &record : page->records) ids.push_back(record.id);
    if (auto retained = library.retain_history(ids); !retained) return retained;

    auto snapshot = library.snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    if (!snapshot->preferences.learning_enabled) return {};
    const std::string library_id = library.library_id();

    const platform::util::Instant oldest =
        instant_of(std::chrono::system_clock::now() - std::chrono::seconds(OBSERVED_SECONDS));
    for (auto record = page->records.rbegin(); record != page->records.rend(); ++record) {
        if (record->dictionary_library.value_or("local") != library_id) continue;
        const auto at = platform::util::parse_rfc3339_instant(record->timestamp);
        if (!at) continue;
        if (earlier(*at, oldest)) continue;
        if (reset_at && !earlier(*reset_at, *at)) continue;
        if (!record->raw_text || platform::unicode::trim_white_space(*record->raw_text).empty()) continue;
        auto observed = library.observe_at_epoch(record->id, *record->raw_text, record->model,
                                                 record->dictionary_context.value_or(quillory_contracts::VocabularyContext{}),
                                                 epoch);
        if (!observed) return observed;
    }
    return {};
}

void set_task_spawner_for_testing(TaskSpawner spawner) {
    std::lock_guard lock(seam_mutex);
    spawner_override = std::move(spawner);
}

void set_pass_hook_for_testing(std::function<void()> hook) {
    std::lock_guard lock(seam_mutex);
    pass_hook = std::move(hook);
}

}  // namespace application::vocabulary_learning
