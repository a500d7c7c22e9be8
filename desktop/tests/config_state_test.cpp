// The live settings state over a real "config.json" in a private XDG
// configuration folder.

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "storage/config.h"
#include "storage/config_state.h"
#include "storage/io.h"
#include "storage_fixture.h"

namespace {

using namespace storage_test;
using storage::config::Config;
using storage::config_state::ConfigSnapshot;
using storage::config_state::ConfigState;
using storage::config_state::MAX_GENERATION;
namespace io = storage::io;

// Each test starts with a state built from the loaded configuration and a listener that records
// every snapshot it hears. Tests compare three views of a change: the live snapshot, the file as
// read back by stored(), and the list in `seen_`.
class ConfigStateTest : public StorageTest {
protected:
    void SetUp() override {
        // The base set-up comes first, so the load below already runs inside the fixture's
        // environment.
        StorageTest::SetUp();
        auto loaded = Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        state_ = std::make_unique<ConfigState>(std::move(*loaded));
        state_->set_listener([this](const ConfigSnapshot& snapshot) {
            // Updates can come from several threads and the listener is called with no lock of the
            // state held, so the list needs its own.
            std::lock_guard lock(seen_mutex_);
            seen_.push_back(snapshot);
        });
    }

    // Parses the file afresh, independent of `state_`. An ASSERT cannot be used in a function that
    // returns a value, so a parse failure is recorded and defaults are returned to let the test go
    // on.
    Config stored() {
        auto config = storage::config::from_json(read_bytes(config_file()));
        EXPECT_TRUE(config) << config.error();
        return config.value_or(Config{});
    }

    static ConfigState::Change set_theme(std::string theme) {
        // The theme is captured by value because the change runs after set_theme has returned. An
        // empty result accepts the edit; an unexpected one refuses it.
        return [theme](Config& config) -> std::expected<void, std::string> {
            config.ui.theme = theme;
            return {};
        };
    }

    std::unique_ptr<ConfigState> state_;
    std::mutex seen_mutex_;
    std::vector<ConfigSnapshot> seen_;
};

TEST_F(ConfigStateTest, SuccessfulChangesAreSavedPublishedAndHeardInOrder) {
    // Loading does not count as a change; the first successful update gets generation 1.
    EXPECT_EQ(state_->snapshot().generation, 0u);
    for (const char* theme : {"dark", "light", "light"}) {  // the same value again still counts
        ASSERT_TRUE(state_->update(set_theme(theme)));
    }
    auto now = state_->snapshot();
    EXPECT_EQ(now.generation, 3u);
    EXPECT_EQ(now.config.ui.theme, "light");
    EXPECT_EQ(stored(), now.config);
    ASSERT_EQ(seen_.size(), 3u);
    const char* expected[] = {"dark", "light", "light"};
    for (std::size_t i = 0; i < seen_.size(); ++i) {
        EXPECT_EQ(seen_[i].generation, i + 1);
        EXPECT_EQ(seen_[i].config.ui.theme, expected[i]);
    }

    // A snapshot is a copy: changing it changes nothing live.
    now.config.ui.theme = "changed";
    EXPECT_EQ(state_->snapshot().config.ui.theme, "light");
}

TEST_F(ConfigStateTest, RefusedChangeAndFailedSaveLeaveEverythingAsItWas) {
    ASSERT_TRUE(state_->update(set_theme("dark")));
    std::string file_before = read_bytes(config_file());

    // The change edits the configuration before refusing, which shows that it works on a copy that
    // is thrown away on refusal.
    auto refused = state_->update([](Config& config) -> std::expected<void, std::string> {
        config.ui.theme = "half-done";
        return std::unexpected("Shortcut conflicts with the global activate shortcut.");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Shortcut conflicts with the global activate shortcut.");

    // The hook returns the errno a step should fail with, or 0 to let it proceed. It is not tied
    // to one state object, so it is cleared straight after the update, before later saves.
    io::set_fault_hook([](io::FaultPoint point, const fs::path&) { return point == io::FaultPoint::Write ? ENOSPC : 0; });
    auto full = state_->update(set_theme("light"));
    io::set_fault_hook({});
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().starts_with("STORAGE_FULL: Your disk is full.")) << full.error();
    // Two updates have failed by now but only one failure is recorded: a refused change is not
    // reported as a storage problem.
    EXPECT_EQ(recorded().ux_failures.size(), 1u);
    EXPECT_EQ(recorded().notifier_calls, 1);

    EXPECT_EQ(state_->snapshot().generation, 1u);
    EXPECT_EQ(state_->snapshot().config.ui.theme, "dark");
    EXPECT_EQ(read_bytes(config_file()), file_before);
    EXPECT_EQ(seen_.size(), 1u);

    // The next change starts from the old values.
    ASSERT_TRUE(state_->update([](Config& config) -> std::expected<void, std::string> {
        config.output.copy_to_clipboard = true;
        return {};
    }));
    EXPECT_EQ(state_->snapshot().config.ui.theme, "dark");
    // The generation goes from 1 to 2, not to 4, since the refused change and the failed save used
    // up no number.
    EXPECT_EQ(state_->snapshot().generation, 2u);
}

// On the recovery configuration the unreadable file is the user's: the
// program's own changes live in memory until a user's change saves, and
// from then on they are saved too.
TEST_F(ConfigStateTest, ProgramChangesWhileRecoveringLeaveTheFileAlone) {
    write_bytes(config_file(), "{ a newer version's settings");
    // A separate state is built by hand on the defaults, since the file just written does not
    // parse as JSON.
    ConfigState recovering(Config::defaults(), /*recovering=*/true);
    const auto flag = [](Config& config) -> std::expected<void, std::string> {
        config.ui.dashboard_close_notice_shown = true;
        return {};
    };
    // This succeeds although nothing is written: the flag shows in the snapshot while the file
    // keeps its bytes.
    ASSERT_TRUE(recovering.update_program_flag(flag));
    EXPECT_TRUE(recovering.snapshot().config.ui.dashboard_close_notice_shown);
    EXPECT_EQ(read_bytes(config_file()), "{ a newer version's settings");
    EXPECT_TRUE(recovering.recovering());

    // The user's change saves the whole configuration over the unreadable file and ends recovery.
    // The flag set earlier only in memory goes to disk with it.
    ASSERT_TRUE(recovering.update(set_theme("dark")));
    EXPECT_FALSE(recovering.recovering());
    EXPECT_EQ(stored().ui.theme, "dark");
    EXPECT_TRUE(stored().ui.dashboard_close_notice_shown);
    ASSERT_TRUE(recovering.update_program_flag(set_theme("light")));
    EXPECT_EQ(stored().ui.theme, "light");
}

TEST_F(ConfigStateTest, ConcurrentUpdatesBothPersist) {
    // The first writer is held inside its durable write until the second
    // has started waiting behind it.
    std::promise<void> first_writing;
    std::promise<void> release_first;
    auto released = release_first.get_future().share();
    std::atomic<bool> held{false};
    io::set_fault_hook([&](io::FaultPoint point, const fs::path&) {
        // exchange returns false just once, so only the first write is held. Without it the second
        // write would set the promise again, and std::promise throws on that.
        if (point == io::FaultPoint::Write && !held.exchange(true)) {
            first_writing.set_value();
            released.wait();
        }
        return 0;
    });
    std::thread first([&] {
        EXPECT_TRUE(state_->update([](Config& config) -> std::expected<void, std::string> {
            config.output.copy_to_clipboard = true;
            return {};
        }));
    });
    // From here the first writer is inside its write, so the snapshot below is taken during a save
    // and must still show the old value.
    first_writing.get_future().wait();
    // Readers never wait for the disk.
    EXPECT_FALSE(state_->snapshot().config.output.copy_to_clipboard);
    std::thread second([&] {
        EXPECT_TRUE(state_->update([](Config& config) -> std::expected<void, std::string> {
            config.audio.input_gain = 4.0f;
            return {};
        }));
    });
    release_first.set_value();
    first.join();
    second.join();
    // Cleared only after both joins, because the hook refers to local variables of this test and
    // the writers may be using it.
    io::set_fault_hook({});

    auto now = state_->snapshot();
    EXPECT_EQ(now.generation, 2u);
    // Both fields must be present: a second update that started from the configuration before the
    // first one would have lost this flag.
    EXPECT_TRUE(now.config.output.copy_to_clipboard);
    EXPECT_EQ(now.config.audio.input_gain, 4.0f);
    EXPECT_EQ(stored(), now.config);
    ASSERT_EQ(seen_.size(), 2u);
    std::vector<std::uint64_t> generations{seen_[0].generation, seen_[1].generation};
    // Listeners run outside the lock, so the two notices may arrive in either order; sorting
    // checks that each generation was heard once.
    std::sort(generations.begin(), generations.end());
    EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(ConfigStateTest, GenerationSaturatesAtTheLargestExactPageNumber) {
    EXPECT_EQ(ConfigState::next_generation(0), 1u);
    EXPECT_EQ(ConfigState::next_generation(MAX_GENERATION - 1), MAX_GENERATION);
    EXPECT_EQ(ConfigState::next_generation(MAX_GENERATION), MAX_GENERATION);
    // Numbers past the limit are brought down to it. A plain increment here would wrap round to 0.
    EXPECT_EQ(ConfigState::next_generation(UINT64_MAX), MAX_GENERATION);
    state_->set_generation_for_tests(MAX_GENERATION);
    ASSERT_TRUE(state_->update(set_theme("dark")));
    // This is 2^53 - 1, the largest integer a JavaScript number holds without ambiguity. At the
    // limit an update still succeeds, but its generation no longer differs from the one before.
    EXPECT_EQ(state_->snapshot().generation, 9007199254740991u);
}

TEST_F(ConfigStateTest, OnlyTheNewestListenerIsCalled) {
    int older = 0;
    int newer = 0;
    // Setting a listener replaces the one before, including the fixture's own, so `seen_` no
    // longer grows in this test.
    state_->set_listener([&](const ConfigSnapshot&) { ++older; });
    state_->set_listener([&](const ConfigSnapshot&) { ++newer; });
    ASSERT_TRUE(state_->update(set_theme("dark")));
    EXPECT_EQ(older, 0);
    EXPECT_EQ(newer, 1);

    // The listener runs with no lock held: it may read and even update.
    state_->set_listener([&](const ConfigSnapshot& snapshot) {
        EXPECT_EQ(state_->snapshot().generation, snapshot.generation);
        // The nested update calls this listener again, and the check stops the recursion. `dark`
        // made generation 1, `light` makes 2 and triggers the nested update, which makes 3 and
        // goes no further.
        if (snapshot.generation == 2) {
            EXPECT_TRUE(state_->update(set_theme("from-listener")));
        }
    });
    ASSERT_TRUE(state_->update(set_theme("light")));
    EXPECT_EQ(state_->snapshot().config.ui.theme, "from-listener");
    EXPECT_EQ(state_->snapshot().generation, 3u);
}

TEST_F(ConfigStateTest, PanicInsideAChangePoisonsLaterUpdates) {
    ASSERT_TRUE(state_->update(set_theme("dark")));
    std::string file_before = read_bytes(config_file());
    // The exception passes through update to the caller and leaves the state refusing later
    // updates, while snapshots can still be read.
    EXPECT_THROW((void)state_->update([](Config& config) -> std::expected<void, std::string> {
        config.ui.theme = "broken";
        throw std::runtime_error("bug in a change");
    }),
                 std::runtime_error);
    // Tried twice to show that the refusal lasts and is not cleared by being reported once.
    for (int i = 0; i < 2; ++i) {
        auto later = state_->update(set_theme("light"));
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error(), "config write-serial lock poisoned");
    }
    EXPECT_EQ(state_->snapshot().config.ui.theme, "dark");
    EXPECT_EQ(state_->snapshot().generation, 1u);
    EXPECT_EQ(read_bytes(config_file()), file_before);
    EXPECT_EQ(seen_.size(), 1u);
}

// A settings change interrupted by the death of the process at each step of
// its durable write: the next start loads either the old or the new record.
TEST_F(ConfigStateTest, KilledDuringASettingsWriteTheNextStartLoadsOldOrNew) {
    ASSERT_TRUE(state_->update(set_theme("before")));
    const Config before = state_->snapshot().config;
    // The flag says whether the new record is in place when the process dies at that step. The
    // hook fires before the step takes effect, so a death at Rename still leaves the old record,
    // while the two later steps find the new one.
    const std::pair<io::FaultPoint, bool> steps[] = {
        {io::FaultPoint::OpenTemporary, false}, {io::FaultPoint::Write, false},
        {io::FaultPoint::SyncFile, false},      {io::FaultPoint::Rename, false},
        {io::FaultPoint::RemoveBackup, true},   {io::FaultPoint::SyncDirectory, true},
    };
    for (const auto& [step, expect_new] : steps) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set only in the child, so the parent's own loads and saves run without a fault.
            io::set_fault_hook([step](io::FaultPoint point, const fs::path&) {
                // SIGKILL cannot be caught, so no destructor or clean-up code runs, as in a real
                // sudden death.
                if (point == step) ::raise(SIGKILL);
                return 0;
            });
            (void)state_->update([](Config& config) -> std::expected<void, std::string> {
                config.ui.theme = "after";
                config.instructions.custom_instructions = std::string(50'000, 'x');
                return {};
            });
            // Reached only if the chosen step never came up. The child then exits normally and the
            // WIFSIGNALED check in the parent fails, so a step that is skipped does not pass
            // unnoticed. _Exit also keeps the child from running the rest of the tests.
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        auto loaded = Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->ui.theme, expect_new ? "after" : "before") << static_cast<int>(step);
        if (!expect_new) {
            EXPECT_EQ(*loaded, before);
        }
        // Puts the old record back so that each step starts from the same file. The child's update
        // changed only its own memory, so `before` still holds in the parent.
        ASSERT_TRUE(Config::save(before));
    }
}

}  // namespace
