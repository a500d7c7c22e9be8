// A process killed in the middle of a dictionary edit leaves a database that
// opens with either the state before or the state after that edit.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vocabulary/v2.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;
using vocabulary::VocabularyV2Repository;
using M = VocabularyMutation;

constexpr int TERMS_PER_EDIT = 300;

// Runs in the child: imports batches of new words until killed, telling the
// parent after every commit.
[[noreturn]] void edit_until_killed(const std::filesystem::path& db, int report) {
    auto repository = VocabularyV2Repository::open(db);
    if (!repository) _exit(2);
    for (std::uint64_t revision = (*repository)->snapshot()->revision;; ++revision) {
        M::Import batch;
        for (int i = 0; i < TERMS_PER_EDIT; ++i) {
            batch.terms.push_back(term("w" + std::to_string(revision) + "-" + std::to_string(i)));
        }
        if (!(*repository)->mutate(request(revision, batch))) _exit(3);
        const char done = 1;
        if (::write(report, &done, 1) != 1) _exit(4);
    }
}

TEST(VocabularyCrash, KilledDuringAnEditTheDatabaseOpensWithTheOldOrNewState) {
    const auto db = scratch_dir("crash") / "vocabulary-v2.sqlite3";
    std::uint64_t previous = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            edit_until_killed(db, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        // Let a few edits commit, then kill while the next one is under way.
        char done = 0;
        for (int commits = 0; commits < 1 + round % 3; ++commits) {
            ASSERT_EQ(::read(pipe_fds[0], &done, 1), 1);
        }
        if (round % 2 == 1) {
            ::usleep(static_cast<useconds_t>(500 * round));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipe_fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

        auto reopened = VocabularyV2Repository::open(db);
        ASSERT_TRUE(reopened) << reopened.error();
        auto snapshot = (*reopened)->snapshot();
        ASSERT_TRUE(snapshot);
        // Each committed edit added exactly one batch, one revision and one record.
        EXPECT_GT(snapshot->revision, previous);
        EXPECT_EQ(snapshot->terms.size(), snapshot->revision * TERMS_PER_EDIT);
        EXPECT_EQ(rows(db, "SELECT count(*) FROM operations")[0], std::to_string(snapshot->revision));
        EXPECT_EQ(rows(db, "SELECT count(*) FROM entities")[0], std::to_string(snapshot->revision * TERMS_PER_EDIT));
        EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        previous = snapshot->revision;
    }
}

}  // namespace
