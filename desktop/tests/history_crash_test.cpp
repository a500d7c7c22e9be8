// Kills a child process while it appends and deletes, at every step between
// the writes of a deletion and of a migration and at random moments, and
// checks after each death that the history still loads, that every append
// the child saw succeed is still there, and that every deletion it saw
// succeed (or that left its marker) is complete.
#include "history_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>

namespace history_test {
namespace {

struct Outcome {
    std::set<std::string> appended;  // acknowledged and not since deleted
    std::set<std::string> maybe;     // an append, deletion or clearing had started
    std::set<std::string> deleted;   // acknowledged deletions
};

void send(int fd, const std::string &line) {
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

// The child: appends and deletes until it is killed or has done `ops`
// operations; reports each start and success through the pipe.
[[noreturn]] void run_child(const fs::path &folder, int fd, int run, int ops, std::string kill_at, int kill_after) {
    int seen = 0;
    if (!kill_at.empty()) {
        storage::history::set_checkpoint_hook([&](std::string_view step) {
            if (step == kill_at && ++seen == kill_after) {
                ::raise(SIGKILL);
            }
        });
    }
    storage::history::HistoryRepository history(folder);
    std::vector<std::string> alive;
    for (int i = 0; i < ops; ++i) {
        if (i % 3 == 2 && !alive.empty()) {
            std::string id = alive.front();
            alive.erase(alive.begin());
            send(fd, "D " + id);
            if (!history.remove(id)) {
                ::_exit(3);
            }
            send(fd, "d " + id);
        } else if (run % 7 == 6 && i == ops / 2) {
            send(fd, "C");
            if (!history.remove(std::nullopt)) {
                ::_exit(4);
            }
            alive.clear();
        } else {
            std::string id = "run" + std::to_string(run) + "-" + std::to_string(i);
            send(fd, "P " + id);
            auto added = history.append(make_record(id, "dictation " + id, "2025-03-14T10:00:00+00:00"), true);
            if (!added || !*added) {
                std::string why = added ? std::string("refused as a duplicate") : added.error();
                send(fd, "E " + why);
                ::_exit(2);
            }
            send(fd, "A " + id);
            alive.push_back(id);
        }
    }
    ::_exit(0);
}

void apply_report(const std::string &report, Outcome &outcome) {
    std::istringstream lines(report);
    std::string kind, id;
    while (lines >> kind) {
        if (kind == "C") {
            outcome.maybe.insert(outcome.appended.begin(), outcome.appended.end());
            outcome.appended.clear();
            continue;
        }
        lines >> id;
        if (kind == "P") {
            outcome.maybe.insert(id);
        } else if (kind == "A") {
            outcome.maybe.erase(id);
            outcome.appended.insert(id);
        } else if (kind == "D") {
            outcome.appended.erase(id);
            outcome.maybe.insert(id);
        } else if (kind == "d") {
            outcome.maybe.erase(id);
            outcome.deleted.insert(id);
        }
    }
}

TEST_F(HistoryTest, EverySurvivingStateLoadsAfterTheWriterIsKilled) {
    // Legacy files make the first run migrate.
    write_text(folder() / "history.json",
               R"({"records":[{"id":"legacy","text":"old","word_count":1,"duration_seconds":1,"timestamp":"2024-01-01T10:00:00Z"}]})");
    Outcome outcome;
    outcome.appended.insert("legacy");

    struct Plan {
        std::string kill_at;
        int kill_after;
    };
    std::vector<Plan> plans = {{"migration-saved", 1}};
    for (const char *step : {"deletion-marked", "deletion-state-saved", "deletion-copies-cleaned",
                             "deletion-evidence-forgotten", "deletion-marker-removed"}) {
        for (int n = 1; n <= 3; ++n) {
            plans.push_back({step, n});
        }
    }
    std::mt19937 random(20251216);
    for (int i = 0; i < 40; ++i) {
        plans.push_back({"", 0});  // killed at a random moment
    }

    int deaths = 0;
    for (std::size_t run = 0; run < plans.size(); ++run) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            run_child(folder(), pipe_fds[1], static_cast<int>(run), 12, plans[run].kill_at, plans[run].kill_after);
        }
        ::close(pipe_fds[1]);
        if (plans[run].kill_at.empty()) {
            ::usleep(std::uniform_int_distribution<int>(0, 25000)(random));
            ::kill(child, SIGKILL);
        }
        std::string report;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
            report.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        SCOPED_TRACE(testing::Message() << "run " << run << " kill at '" << plans[run].kill_at << "' #"
                                        << plans[run].kill_after);
        if (WIFSIGNALED(status)) {
            ++deaths;
        } else {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "an operation failed in the child: " << report;
        }
        apply_report(report, outcome);

        auto page = repo().page(0, 500, "");
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_FALSE(fs::exists(folder() / "history-deletion.v1.json"));
        std::set<std::string> present;
        for (const auto &record : page->records) {
            present.insert(record.id);
        }
        for (const auto &id : outcome.appended) {
            EXPECT_TRUE(present.contains(id)) << id << " was appended but is gone";
        }
        for (const auto &id : outcome.deleted) {
            EXPECT_FALSE(present.contains(id)) << id << " was deleted but is back";
        }
        for (const auto &id : present) {
            EXPECT_TRUE(outcome.appended.contains(id) || outcome.maybe.contains(id)) << id << " is unexpected";
        }
        // What survived is now settled.
        outcome.maybe.clear();
        outcome.appended = present;
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GE(deaths, 20);
}

}  // namespace
}  // namespace history_test

namespace history_test {
namespace {

// An operation that ends abnormally breaks the lock for the rest of the
// process; run in a child so this suite's own lock stays whole.
TEST_F(HistoryTest, ABrokenLockRefusesEveryLaterOperation) {
    class Throwing final : public storage::history::EvidenceForgetter {
    public:
        storage::history::Result<void> forget_history_in(const fs::path &, const std::optional<std::string> &) override {
            throw std::runtime_error("dictionary store crashed");
        }
    };
    ASSERT_TRUE(*repo().append(make_record("a", "t", "2025-03-14T10:00:00+00:00"), true));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HistoryRepository broken(folder(), clock_, std::make_shared<Throwing>());
        try {
            (void)broken.remove(std::string("a"));
            ::_exit(10);
        } catch (const std::runtime_error &) {
        }
        auto page = repo().page(0, 10, "");
        bool refused = !page && page.error() == "History storage is unavailable";
        auto appended = repo().append(make_record("b", "t", "2025-03-14T10:00:00+00:00"), true);
        refused = refused && !appended && appended.error() == "History storage is unavailable";
        ::_exit(refused ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // This process's lock is whole; the deletion left pending is completed.
    EXPECT_EQ(repo().page(0, 10, "")->total, 0u);
}

}  // namespace
}  // namespace history_test
