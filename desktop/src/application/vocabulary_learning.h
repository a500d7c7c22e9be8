#pragma once
// Learning passes over the retained dictation history: one background task
// runs the requested passes one after another, merging the requests that
// arrive while a pass runs into one further pass, and tells the page after
// each pass that the dictionary may have changed.

#include <atomic>
#include <expected>
#include <functional>
#include <string>

#include "platform/shell/shell.h"

namespace vocabulary {
class VocabularyV2Repository;
}
namespace storage::history {
class HistoryRepository;
}

namespace application::vocabulary_learning {

// A pass was requested and has not begun yet.
extern std::atomic<bool> DIRTY;
// The learning task exists.
extern std::atomic<bool> RUNNING;

// Asks for a pass. Never blocks and never fails; the task keeps `app` to
// emit its event, which it posts to the main thread.
void schedule(platform::shell::Shell &app);

// One pass over the library active when it starts.
std::expected<void, std::string> analyze_retained();
// One pass over `library` with the dictations kept in `history`.
std::expected<void, std::string> analyze_retained(vocabulary::VocabularyV2Repository &library,
                                                  storage::history::HistoryRepository &history);

// Seams for tests: where the learning task runs (the runtime's blocking
// pool by default), and a hook called at the start of every pass, after the
// request was taken. Empty values restore the defaults.
using TaskSpawner = std::function<void(std::function<void()>)>;
void set_task_spawner_for_testing(TaskSpawner spawner);
void set_pass_hook_for_testing(std::function<void()> hook);

}  // namespace application::vocabulary_learning
