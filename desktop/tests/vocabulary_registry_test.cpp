// The registry of libraries: account folders, one repository per library per
// process, the active library and the signed-out library's one-time open.
// A process of its own: the signed-out library is opened once per process.

#include <sys/stat.h>

#include <thread>

#include "support/scratch.h"
#include "platform/util/crypto.h"
#include "vocabulary/mod.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;

TEST(VocabularyRegistry, LibrariesAreOpenedOncePerAccountAndSelectedByAccount) {
    test_support::XdgSandbox sandbox;
    const std::string account = "user-42";
    const auto folder = vocabulary::account_folder_name(account);
    EXPECT_EQ(folder, platform::util::sha256_hex(account));
    EXPECT_EQ(folder.size(), 64u);

    // Concurrent first requests share one repository.
    std::vector<vocabulary::RepositoryRef> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = vocabulary::v2_repository_for_account(account).value(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& repository : seen) EXPECT_EQ(repository.get(), seen[0].get());
    EXPECT_EQ(seen[0]->library_id(), folder);
    EXPECT_TRUE(std::filesystem::exists(sandbox.data() / "quillory" / "vocabulary-accounts" / folder /
                                        "vocabulary-v2.sqlite3"));

    EXPECT_TRUE(vocabulary::v2_repository_for_account(std::string(256, 'a')));
    for (const std::string& bad : {std::string(), std::string(257, 'a')}) {
        EXPECT_EQ(vocabulary::v2_repository_for_account(bad).error(), "Invalid account identifier");
    }

    // An account whose database cannot be opened keeps the previous selection.
    const std::string broken = "broken-account";
    const auto broken_db = vocabulary::account_database_path(sandbox.data(), broken);
    std::filesystem::create_directories(broken_db.parent_path());
    execute(broken_db, "CREATE TABLE state (id INTEGER PRIMARY KEY, schema_version INTEGER NOT NULL, data TEXT NOT "
                       "NULL); INSERT INTO state VALUES(1, 4, '{}');");
    ASSERT_TRUE(vocabulary::select_vocabulary_account(account));
    EXPECT_EQ(vocabulary::select_vocabulary_account(broken).error(),
              "Dictionary version is newer than this application");
    EXPECT_EQ(vocabulary::selected_vocabulary_account().value(), std::optional<std::string>(account));
    EXPECT_EQ(vocabulary::v2_repository().value().get(), seen[0].get());

    // Signing out never touches the signed-out database until it is asked for.
    const auto local_db = vocabulary::local_database_path(sandbox.data());
    ASSERT_TRUE(vocabulary::select_vocabulary_account(std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(local_db));
    auto local = vocabulary::v2_repository();
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ((*local)->library_id(), "local");
    EXPECT_TRUE(std::filesystem::exists(local_db));
    EXPECT_EQ(vocabulary::local_v2_repository().value().get(), local->get());
}

}  // namespace
