// The storage key in a real Secret Service: gnome-keyring-daemon, started
// and unlocked by the fixture on a private session bus. The test re-runs
// itself under dbus-run-session; the inner tests skip outside it.

#include "auth/key_storage.h"
#include "auth/storage.h"
#include "platform/secret/secret.h"
#include "support/claim.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/session_bus.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stop_token>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ks = auth::key_storage;

constexpr const char *INSIDE = "QUILLORY_KEYRING_TEST_BUS";

TEST(Keyring, RealSecretServiceTestsRunOnAPrivateSessionBus) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "already inside";
    EXPECT_EQ(test_support::run_self_on_private_bus(INSIDE, "KeyringInside.*"), 0);
}

using test_support::read_bytes;

class KeyringInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs under Keyring.RealSecretServiceTestsRunOnAPrivateSessionBus";
    }
    void TearDown() override {
        stop_keyring();
        for (const auto &dir : runtime_dirs_) fs::remove_all(dir);
    }

    // Starts the daemon, unlocking (or creating) the login keyring with a
    // password on its standard input, and waits for it on the bus.
    void start_keyring() {
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        // The daemon's control socket lives in its runtime folder, whose
        // path must fit a socket address: a short folder of its own.
        const std::string runtime = test_support::claim::short_folder("keyring");
        runtime_dirs_.push_back(runtime);
        keyring_ = fork();
        if (keyring_ == 0) {
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            dup2(input[0], 0);
            close(input[1]);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                   nullptr);
            _exit(127);
        }
        close(input[0]);
        ASSERT_EQ(write(input[1], "keyring-test", 12), 12);
        close(input[1]);
        ASSERT_EQ(test_support::run_program({"gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"}), 0);
    }
    void stop_keyring() {
        if (keyring_ <= 0) return;
        kill(keyring_, SIGCONT);  // a test may have stopped it
        kill(keyring_, SIGTERM);
        waitpid(keyring_, nullptr, 0);
        keyring_ = -1;
        // Gone from the bus once its process has ended.
    }
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        if (fs::exists(folder_))
            for (const auto &e : fs::directory_iterator(folder_)) all[e.path().filename().string()] = read_bytes(e.path());
        return all;
    }
    void write_credentials(const auth::storage::StorageKey &key) {
        auto storage = auth::SecureStorage::create(folder_).value();
        ASSERT_TRUE(storage->install_key(key));
        ASSERT_TRUE(storage->store_credentials(auth::StoredCredentials{"tok", "ref", std::string(64, 'a'), 7, {}}));
    }

    test_support::XdgSandbox sandbox_;
    fs::path folder_ = sandbox_.data() / "com.tandrel.quillory";
    pid_t keyring_ = -1;
    std::vector<fs::path> runtime_dirs_;
};

TEST_F(KeyringInside, FirstStartCreatesTheKeyARestartReusesIt) {
    // No Secret Service on the bus: refused, with or without a file.
    EXPECT_EQ(ks::load_or_create_storage_key(folder_, "com.tandrel.quillory").error(), ks::UNAVAILABLE_TEXT);
    EXPECT_TRUE(files().empty());
    write_credentials(auth::storage::StorageKey{1});
    auto before = files();
    EXPECT_EQ(ks::load_or_create_storage_key(folder_, "com.tandrel.quillory").error(), ks::UNAVAILABLE_TEXT);
    EXPECT_EQ(files(), before);
    fs::remove(folder_ / "auth_credentials.enc");

    start_keyring();
    EXPECT_EQ(platform::secret::read("com.tandrel.quillory", "auth-storage-key").value(), std::nullopt);
    auto key = ks::load_or_create_storage_key(folder_, "com.tandrel.quillory");
    ASSERT_TRUE(key) << key.error();
    auto stored = platform::secret::read("com.tandrel.quillory", "auth-storage-key");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(stored->value().size(), 43u);
    EXPECT_EQ(ks::decode_key(**stored), *key);

    // A session written with it survives a restart of the store.
    auto storage = auth::SecureStorage::create(folder_).value();
    ASSERT_TRUE(storage->install_key(*key));
    ASSERT_TRUE(storage->store_credentials(auth::StoredCredentials{"tok", "ref", std::string(64, 'b'), 9, {}}));
    stop_keyring();
    start_keyring();
    auto again = ks::load_or_create_storage_key(folder_, "com.tandrel.quillory");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *key);
}

TEST_F(KeyringInside, AMatchingLegacyKeyMovesIntoTheStore) {
    start_keyring();
    const auth::storage::StorageKey legacy{9, 8, 7};
    write_credentials(legacy);
    std::ofstream(folder_ / "auth_storage.key") << ks::encode_key(legacy) << "\n";
    const std::string credentials = read_bytes(folder_ / "auth_credentials.enc");
    auto key = ks::load_or_create_storage_key(folder_, "com.tandrel.quillory");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, legacy);
    EXPECT_EQ(ks::decode_key(platform::secret::read("com.tandrel.quillory", "auth-storage-key").value().value()), legacy);
    EXPECT_FALSE(fs::exists(folder_ / "auth_storage.key"));
    EXPECT_EQ(read_bytes(folder_ / "auth_credentials.enc"), credentials);
}

TEST_F(KeyringInside, NoKeyForAnExistingFileAndALockedStoreAreRefused) {
    start_keyring();
    write_credentials(auth::storage::StorageKey{5});
    auto before = files();
    EXPECT_EQ(ks::load_or_create_storage_key(folder_, "com.tandrel.quillory").error(), ks::MISSING_TEXT);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(platform::secret::read("com.tandrel.quillory", "auth-storage-key").value(), std::nullopt);

    // Locked: no prompt, no write, the same refusal as an absent store.
    ASSERT_TRUE(platform::secret::write("com.tandrel.quillory", "other", "x", "held"));
    ASSERT_EQ(test_support::run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                   "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                   "['/org/freedesktop/secrets/collection/login']"}),
              0);
    EXPECT_FALSE(platform::secret::read("com.tandrel.quillory", "other"));
    EXPECT_FALSE(platform::secret::write("com.tandrel.quillory", "other", "x", "new"));
    fs::remove(folder_ / "auth_credentials.enc");
    EXPECT_EQ(ks::load_or_create_storage_key(folder_, "com.tandrel.quillory").error(), ks::UNAVAILABLE_TEXT);
    EXPECT_FALSE(fs::exists(folder_ / "auth_credentials.enc"));
}

// A daemon stopped (as a stalled or swapping keyring is) answers nothing:
// a stop request ends the call waiting on it, later calls end at once, and
// the daemon continued still holds what it held.
TEST_F(KeyringInside, AStopRequestEndsACallTheStoreNeverAnswers) {
    start_keyring();
    ASSERT_TRUE(platform::secret::write("com.tandrel.quillory", "held", "x", "kept"));
    kill(keyring_, SIGSTOP);
    ASSERT_EQ(waitpid(keyring_, nullptr, WUNTRACED), keyring_);

    std::stop_source stop;
    std::optional<std::expected<std::optional<std::string>, std::string>> answer;
    // A connection of its own, opened against the stopped daemon.
    platform::secret::close();
    std::thread asking([&] { answer = platform::secret::read("com.tandrel.quillory", "held", stop.get_token()); });
    // The store's thread comes with the call; from then on it waits.
    while (test_support::threads_named("quillory-secret") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
    asking.join();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), platform::secret::STOPPED_TEXT);
    const auto later = platform::secret::write("com.tandrel.quillory", "held", "x", "new", stop.get_token());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), platform::secret::STOPPED_TEXT);

    kill(keyring_, SIGCONT);
    ASSERT_EQ(waitpid(keyring_, nullptr, WCONTINUED), keyring_);
    EXPECT_EQ(platform::secret::read("com.tandrel.quillory", "held").value(), std::optional<std::string>("kept"));
}

}  // namespace
