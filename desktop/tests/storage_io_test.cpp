// The durable write and the disk-full bookkeeping of storage::io, on real
// files. Faults the machine cannot make for root (a full disk, I/O errors)
// come from the module's fault hook.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <thread>

#include "storage/io.h"
#include "storage_fixture.h"

namespace {

using namespace storage_test;
namespace io = storage::io;

const std::string FULL_TEXT =
    "STORAGE_FULL: Your disk is full. Free up space and try again. (No space left on device (os error 28))";

class StorageIoTest : public StorageTest {};

TEST_F(StorageIoTest, WriteCreatesOwnerOnlyFolderAndLeavesOnlyTheFile) {
    fs::path target = root_ / "new" / "quillory" / "config.json";
    ASSERT_TRUE(io::write_atomic(target, "{\"a\": 1}", true));
    EXPECT_EQ(read_bytes(target), "{\"a\": 1}");
    EXPECT_EQ(mode_of(target.parent_path()), 0700u);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});

    // Replacing keeps exactly one file, and empty content gives an empty file.
    ASSERT_TRUE(io::write_atomic(target, "", true));
    EXPECT_EQ(read_bytes(target), "");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});
}

TEST_F(StorageIoTest, BackupSiblingIsRemovedOnlyWhenAsked) {
    for (bool remove_backup : {true, false}) {
        fs::path target = root_ / (remove_backup ? "remove" : "keep") / "config.json";
        write_bytes(root_ / (remove_backup ? "remove" : "keep") / "config.bak", "old");
        ASSERT_TRUE(io::write_atomic(target, "new", remove_backup));
        EXPECT_EQ(fs::exists(io::backup_sibling(target)), !remove_backup);
    }
    EXPECT_EQ(io::backup_sibling("/a/config.json"), fs::path("/a/config.bak"));
    EXPECT_EQ(io::backup_sibling("/a/marker"), fs::path("/a/marker.bak"));
}

// An append writes at the byte it is told, cutting off a torn earlier
// append, and a failed one leaves the file as it was.
TEST_F(StorageIoTest, AppendCutsATornTailAndAFailedAppendLeavesTheFileAsItWas) {
    fs::path target = root_ / "journal";
    ASSERT_TRUE(io::append_durable(target, 0, "first\n"));
    EXPECT_EQ(mode_of(target), 0600u);
    write_bytes(target, "first\nsecond, to");
    ASSERT_TRUE(io::append_durable(target, 6, "second\n"));
    EXPECT_EQ(read_bytes(target), "first\nsecond\n");
    for (const auto point : {io::FaultPoint::OpenForAppend, io::FaultPoint::Write, io::FaultPoint::SyncFile}) {
        io::set_fault_hook([point](io::FaultPoint at, const fs::path&) { return at == point ? EIO : 0; });
        EXPECT_FALSE(io::append_durable(target, 13, "third\n")) << static_cast<int>(point);
        io::set_fault_hook({});
        EXPECT_EQ(read_bytes(target), "first\nsecond\n") << static_cast<int>(point);
    }
    EXPECT_FALSE(io::append_durable(target, 100, "beyond the end\n"));
    EXPECT_EQ(read_bytes(target), "first\nsecond\n");
    fs::create_symlink(target, root_ / "link");
    EXPECT_FALSE(io::append_durable(root_ / "link", 13, "through a link\n"));
    EXPECT_EQ(read_bytes(target), "first\nsecond\n");
}

TEST_F(StorageIoTest, TemporaryNameFollowsTheTarget) {
    std::string name = io::temporary_path_for("/x/config.json").filename().string();
    ASSERT_EQ(name.size(), std::string(".config.json.").size() + 32 + 4);
    EXPECT_TRUE(name.starts_with(".config.json."));
    EXPECT_TRUE(name.ends_with(".tmp"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 13), name.size() - 4);
    EXPECT_TRUE(io::temporary_path_for(fs::path("/x/") / std::string("bad\xff")).filename().string().starts_with(".data."));
}

TEST_F(StorageIoTest, SymlinkedFolderIsRefusedAndItsTargetLeftAlone) {
    fs::path real = root_ / "real";
    fs::create_directories(real);
    fs::permissions(real, fs::perms(0755));
    fs::create_directory_symlink(real, root_ / "link");
    auto result = io::write_atomic(root_ / "link" / "config.json", "x", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Storage directory must not be a symbolic link");
    EXPECT_EQ(mode_of(real), 0755u);
    EXPECT_TRUE(names_in(real).empty());

    auto restricted = io::restrict_dir_to_owner(root_ / "link");
    ASSERT_FALSE(restricted);
    EXPECT_EQ(restricted.error().kind, io::ErrorKind::PermissionDenied);
}

TEST_F(StorageIoTest, PathWithoutParentIsInvalid) {
    for (const char* path : {"", "/"}) {
        auto result = io::write_atomic(path, "x", true);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "Invalid file path");
    }
}

TEST_F(StorageIoTest, StorageCategoriesComeFromTheFileName) {
    const std::pair<const char*, io::StorageCategory> cases[] = {
        {"/d/auth_credentials.enc", io::StorageCategory::Credentials},
        {"/d/config.json", io::StorageCategory::Config},
        {"/d/Config.json", io::StorageCategory::Other},
        {"/d/history-state.v1.json", io::StorageCategory::History},
        {"/d/statistics.json", io::StorageCategory::History},
        {"/d/vocabulary-v2.sqlite3", io::StorageCategory::Vocabulary},
        {"/d/sync-state.json", io::StorageCategory::Other},
        {"/d/", io::StorageCategory::Other},
    };
    for (const auto& [path, category] : cases) {
        EXPECT_EQ(io::category_for_path(path), category) << path;
    }
    EXPECT_EQ(io::category_for_path(fs::path("/d") / std::string("history\xff")), io::StorageCategory::Other);
    EXPECT_EQ(io::category_text(io::StorageCategory::ModelDownload), "model_download");
    EXPECT_EQ(io::category_from_text("model_download"), io::StorageCategory::ModelDownload);
    EXPECT_EQ(io::category_from_text("Config"), std::nullopt);

    // Reports given by text (command failure reporting) land in the same episode.
    io::report_no_space("other");
    io::report_no_space("vocabulary");
    io::report_no_space("nonsense");
    EXPECT_EQ(recorded().ux_failures, std::vector<std::string>{"storage.no_space|storage|storage.operation=other"});
    EXPECT_EQ(recorded().breadcrumbs, (std::vector<std::string>{"storage|storage.no_space|storage.operation=vocabulary",
                                                                "storage|storage.no_space|storage.operation=other"}));
    EXPECT_EQ(recorded().notifier_calls, 0);  // reporting alone never notifies
}

TEST_F(StorageIoTest, FullDiskIsReportedOnceAndNotifiedEveryThirtyMinutes) {
    fs::path target = config_folder() / "config.json";
    ASSERT_TRUE(io::write_atomic(target, "old", true));
    io::set_fault_hook([](io::FaultPoint point, const fs::path&) { return point == io::FaultPoint::Write ? ENOSPC : 0; });

    auto first = io::write_atomic(target, "new", true);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), FULL_TEXT);
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(names_in(config_folder()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(recorded().ux_failures, std::vector<std::string>{"storage.no_space|storage|storage.operation=config"});
    EXPECT_TRUE(recorded().breadcrumbs.empty());
    EXPECT_EQ(recorded().notifier_calls, 1);
    EXPECT_TRUE(recorded().sleeps_ms.empty());  // a full disk is not retried

    recorded().clock.advance(std::chrono::minutes(10));
    EXPECT_FALSE(io::write_atomic(root_ / "auth_credentials.enc", "x", true));
    EXPECT_EQ(recorded().ux_failures.size(), 1u);
    EXPECT_EQ(recorded().breadcrumbs,
              std::vector<std::string>{"storage|storage.no_space|storage.operation=credentials"});
    EXPECT_EQ(recorded().notifier_calls, 1);

    recorded().clock.advance(std::chrono::minutes(20));
    EXPECT_FALSE(io::write_atomic(root_ / "statistics.json", "x", true));
    EXPECT_EQ(recorded().notifier_calls, 2);
    EXPECT_EQ(recorded().breadcrumbs.back(), "storage|storage.no_space|storage.operation=history");

    io::set_fault_hook({});
    ASSERT_TRUE(io::write_atomic(target, "new", true));
    ASSERT_TRUE(io::write_atomic(target, "newer", true));
    EXPECT_EQ(recorded().info_logs, std::vector<std::string>{"Storage writes succeeded again after a full disk"});
    EXPECT_EQ(recorded().breadcrumbs.back(), "storage|storage.recovered|");
    EXPECT_EQ(recorded().breadcrumbs.size(), 3u);

    // A new episode is reported and notified at once.
    io::set_fault_hook([](io::FaultPoint point, const fs::path&) { return point == io::FaultPoint::Rename ? EDQUOT : 0; });
    auto quota = io::write_atomic(root_ / "sync-state.json", "x", true);
    ASSERT_FALSE(quota);
    EXPECT_TRUE(quota.error().starts_with("STORAGE_FULL: "));
    EXPECT_EQ(recorded().ux_failures.back(), "storage.no_space|storage|storage.operation=other");
    EXPECT_EQ(recorded().notifier_calls, 3);
}

TEST_F(StorageIoTest, OnlyNotFoundIsRetriedWithGrowingWaits) {
    fs::path target = root_ / "state" / "history-state.v1.json";
    ASSERT_TRUE(io::write_atomic(target, "old", true));

    struct Case {
        int error;
        int fail_times;
        std::vector<long> sleeps;
        int renames;
        bool succeeds;
    };
    const Case cases[] = {
        {ENOENT, 99, {25, 50}, 3, false},
        {ENOENT, 1, {25}, 2, true},
        {EIO, 99, {}, 1, false},
        {EACCES, 99, {}, 1, false},
    };
    for (const auto& c : cases) {
        recorded().clear();
        ASSERT_TRUE(io::write_atomic(target, "old", true));
        std::atomic<int> renames{0};
        io::set_fault_hook([&](io::FaultPoint point, const fs::path&) {
            if (point != io::FaultPoint::Rename) return 0;
            return ++renames <= c.fail_times ? c.error : 0;
        });
        auto result = io::write_atomic(target, "new", true);
        io::set_fault_hook({});
        EXPECT_EQ(result.has_value(), c.succeeds) << c.error;
        if (!c.succeeds) {
            EXPECT_EQ(result.error(), io::SystemError::from_os(c.error).text);
            EXPECT_EQ(read_bytes(target), "old");
        }
        EXPECT_EQ(recorded().sleeps_ms, c.sleeps);
        EXPECT_EQ(renames, c.renames);
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"history-state.v1.json"});
        EXPECT_TRUE(recorded().ux_failures.empty());
    }
    EXPECT_EQ(io::SystemError::from_os(ENOENT).text, "No such file or directory (os error 2)");
}

TEST_F(StorageIoTest, RecoverLegacyBackup) {
    fs::path target = root_ / "config.json";
    fs::path backup = root_ / "config.bak";

    ASSERT_TRUE(io::recover_legacy_backup(target));  // neither exists
    EXPECT_TRUE(names_in(root_).empty());

    write_bytes(backup, "backup");
    ASSERT_TRUE(io::recover_legacy_backup(target));
    EXPECT_EQ(read_bytes(target), "backup");
    EXPECT_FALSE(fs::exists(backup));

    write_bytes(backup, "other");
    ASSERT_TRUE(io::recover_legacy_backup(target));  // both exist: nothing changes
    EXPECT_EQ(read_bytes(target), "backup");
    EXPECT_EQ(read_bytes(backup), "other");

    io::set_fault_hook([](io::FaultPoint point, const fs::path&) { return point == io::FaultPoint::Status ? EIO : 0; });
    auto failed = io::recover_legacy_backup(target);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Input/output error (os error 5)");
}

TEST_F(StorageIoTest, SmallWriteCheckProbesOnlyWhenSpaceIsInDoubt) {
    std::atomic<int> probes{0};
    std::atomic<int> probe_error{0};
    io::set_fault_hook([&](io::FaultPoint point, const fs::path&) {
        if (point != io::FaultPoint::ProbeOpen && point != io::FaultPoint::ProbeWrite) return 0;
        if (point == io::FaultPoint::ProbeOpen) ++probes;
        return point == io::FaultPoint::ProbeWrite ? probe_error.load() : 0;
    });

    EXPECT_TRUE(io::has_room_for_small_write(root_, 65'536, io::StorageCategory::Credentials));
    EXPECT_EQ(probes, 0);

    // A full disk starts an episode...
    io::set_fault_hook([&](io::FaultPoint point, const fs::path& path) {
        if (point == io::FaultPoint::Write && path.filename().string().starts_with(".auth_credentials")) return ENOSPC;
        if (point == io::FaultPoint::ProbeOpen) ++probes;
        return point == io::FaultPoint::ProbeWrite ? probe_error.load() : 0;
    });
    EXPECT_FALSE(io::write_atomic(root_ / "auth_credentials.enc", "x", true));
    EXPECT_EQ(recorded().ux_failures,
              std::vector<std::string>{"storage.no_space|storage|storage.operation=credentials"});
    EXPECT_EQ(recorded().notifier_calls, 1);

    // ...and within 60 s of it the check probes, however much statvfs says.
    recorded().clock.advance(std::chrono::seconds(30));
    probe_error = ENOSPC;
    EXPECT_FALSE(io::has_room_for_small_write(root_, 65'536, io::StorageCategory::Credentials));
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(recorded().breadcrumbs,
              std::vector<std::string>{"storage|storage.no_space|storage.operation=credentials"});
    EXPECT_EQ(recorded().notifier_calls, 1);

    recorded().clock.advance(std::chrono::seconds(59));
    probe_error = EACCES;  // not a space problem: the caller's write will tell
    EXPECT_TRUE(io::has_room_for_small_write(root_, 65'536, io::StorageCategory::Credentials));
    EXPECT_EQ(probes, 2);

    probe_error = 0;
    EXPECT_TRUE(io::has_room_for_small_write(root_, 10'000, io::StorageCategory::Credentials));
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(recorded().info_logs.size(), 1u);  // the successful probe ended the episode

    EXPECT_TRUE(io::has_room_for_small_write(root_, 10'000, io::StorageCategory::Credentials));
    EXPECT_EQ(probes, 3);
    EXPECT_TRUE(names_in(root_).empty());  // no probe file remains
}

TEST_F(StorageIoTest, AvailableSpaceAnswersForTheNearestExistingAncestor) {
    auto here = io::available_space(root_);
    auto deep = io::available_space(root_ / "not" / "yet" / "there.json");
    ASSERT_TRUE(here && deep);
    EXPECT_GT(*here, 0u);
    auto difference = *here > *deep ? *here - *deep : *deep - *here;
    EXPECT_LT(difference, 64u << 20);
    EXPECT_FALSE(io::available_space(std::string("/tmp/a\0b", 8)));
}

TEST_F(StorageIoTest, StorageFullRecognisesSpaceAndQuota) {
    EXPECT_TRUE(io::is_storage_full(io::SystemError::from_os(ENOSPC)));
    EXPECT_TRUE(io::is_storage_full(io::SystemError::from_os(EDQUOT)));
    EXPECT_TRUE(io::is_storage_full(io::SystemError::made(io::ErrorKind::StorageFull, "x")));
    EXPECT_FALSE(io::is_storage_full(io::SystemError::from_os(EIO)));
}

// A fault inside the critical section poisons WRITE_LOCK for the rest of the
// process; run in a child so the other tests keep a working lock.
TEST_F(StorageIoTest, PoisonedWriteLockRefusesEveryLaterWrite) {
    fs::path target = root_ / "config.json";
    EXPECT_EXIT(
        {
            io::set_fault_hook([](io::FaultPoint point, const fs::path&) -> int {
                if (point == io::FaultPoint::Write) throw std::runtime_error("fault inside the write");
                return 0;
            });
            try {
                (void)io::write_atomic(target, "x", true);
            } catch (const std::runtime_error&) {
            }
            io::set_fault_hook({});
            auto write = io::write_atomic(target, "y", true);
            auto recover = io::recover_legacy_backup(target);
            bool ok = !write && write.error() == "atomic write mutex poisoned" && !recover &&
                      recover.error().text == "atomic write mutex poisoned" && !fs::exists(target);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Crash tests: the process dies at each step of a write, or at random
// moments of a stream of writes; the file is always the old or the new
// content, whole.
TEST_F(StorageIoTest, KilledAtEveryStepLeavesOldOrNewFileWhole) {
    fs::path target = config_folder() / "config.json";
    const std::string old_content(20'000, 'o');
    const std::string new_content(30'000, 'n');
    const std::pair<io::FaultPoint, bool> steps[] = {
        {io::FaultPoint::CreateDirectory, false}, {io::FaultPoint::OpenTemporary, false},
        {io::FaultPoint::Write, false},           {io::FaultPoint::SyncFile, false},
        {io::FaultPoint::Rename, false},          {io::FaultPoint::RemoveBackup, true},
        {io::FaultPoint::SyncDirectory, true},
    };
    for (const auto& [step, expect_new] : steps) {
        ASSERT_TRUE(io::write_atomic(target, old_content, true));
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            io::set_fault_hook([step](io::FaultPoint point, const fs::path&) {
                if (point == step) ::raise(SIGKILL);
                return 0;
            });
            (void)io::write_atomic(target, new_content, true);
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(step);
        EXPECT_EQ(read_bytes(target), expect_new ? new_content : old_content) << static_cast<int>(step);
        // A leftover temporary file may remain after a crash; the next
        // write goes to a fresh name and the reader never looks at it.
        for (const auto& name : names_in(config_folder())) {
            if (name != "config.json") fs::remove(config_folder() / name);
        }
    }
}

TEST_F(StorageIoTest, RandomKillsDuringWritesNeverLeaveAMixedFile) {
    fs::path target = config_folder() / "config.json";
    const std::string a(64 * 1024, 'a');
    const std::string b(48 * 1024, 'b');
    ASSERT_TRUE(io::write_atomic(target, a, true));
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) (void)io::write_atomic(target, i % 2 ? a : b, true);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::string content = read_bytes(target);
        EXPECT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
    }
}

}  // namespace
