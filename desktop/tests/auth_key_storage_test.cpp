// The storage key's decision table over real files, with a KeyStore fake
// standing in for the credential store: the rows need stores in states a real
// Secret Service will not take on demand (a write it accepts but reads back
// otherwise, a read error). The real store is auth_keyring_test.cpp.

#include "auth/key_storage.h"
#include "auth/storage.h"
#include "platform/util/crypto.h"
#include "support/log_capture.h"
#include "support/files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace ks = auth::key_storage;
using auth::storage::StorageKey;

// Checks which storage key the set-up returns, or which refusal, for given contents of the
// credentials folder and of two key stores, and what it leaves behind in them. The fixture writes
// real files under a sandbox, encrypting them through the real SecureStorage, while the fake
// stores hold a key, fail on request and count their calls. Tests with several cases start each
// one by removing the folder and replacing the primary fake, then prepare the files, run the
// set-up and compare. A snapshot of the folder taken before the call shows whether a refusal
// changed anything.
StorageKey sample_key(std::uint8_t seed) {
    StorageKey key{};
    // Seed 1 gives bytes 31, 32, 33 and so on, seed 2 starts at 62. Keys of different seeds differ
    // in every byte, and a failing test can be repeated with the same values.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return key;
}

template <class E>
std::string error_of(const E &outcome) {
    // A success becomes a visible text, because error() must not be called on an outcome that
    // holds a value. A comparison with an expected refusal then fails readably.
    return outcome ? std::string("<success>") : std::string(outcome.error());
}

using test_support::read_bytes;

// A store whose answers a test sets; counts reads and writes.
class FakeKeyStore final : public ks::KeyStore {
public:
    std::optional<StorageKey> held;
    bool read_fails = false;
    bool write_fails = false;
    // Two levels of optional keep two cases apart: the outer one empty means that writes behave
    // normally, the outer one set with nothing inside means that a written key is gone when read
    // back.
    std::optional<std::optional<StorageKey>> read_back_instead;  // what reads answer after a write
    std::function<void()> while_asked;                           // runs inside the first read
    int reads = 0, writes = 0;

    std::expected<std::optional<StorageKey>, std::string> read() override {
        // The hook runs before the answer is chosen, so it can change the files while the set-up
        // is waiting. Later reads, such as the one that checks a write, do not run it again.
        if (++reads == 1 && while_asked) while_asked();
        if (read_fails) return std::unexpected(std::string("Failed to read OS credential store entry: locked"));
        return held;
    }
    std::expected<void, std::string> write(const StorageKey &key) override {
        // Counted before the failure is decided, so a refused write still shows as one attempt.
        ++writes;
        if (write_fails) return std::unexpected(std::string("Failed to write OS credential store entry: locked"));
        // The write reports success even when something else is kept, so only a read afterwards
        // can reveal the difference.
        held = read_back_instead ? *read_back_instead : std::optional(key);
        return {};
    }
};

class KeySetupTest : public ::testing::Test {
protected:
    fs::path credentials() const { return folder_ / "auth_credentials.enc"; }
    fs::path legacy() const { return folder_ / "auth_storage.key"; }

    // Produces a file truly encrypted under the given key, so whether another key opens it is
    // decided by the real cryptography. A failed assertion leaves only this helper.
    void write_credentials(const StorageKey &key) {
        auto storage = auth::SecureStorage::create(folder_).value();
        ASSERT_TRUE(storage->install_key(key));
        auth::StoredCredentials c;
        c.access_token = "tok";
        c.device_fingerprint = std::string(64, 'a');
        ASSERT_TRUE(storage->store_credentials(c));
    }
    void write_legacy(const std::string &text) {
        // The cases remove the folder first, so it has to be made again before a file can be
        // written.
        fs::create_directories(folder_);
        std::ofstream(legacy(), std::ios::binary) << text;
    }
    // Maps each file name to its bytes. Two equal maps mean that nothing was added, removed or
    // rewritten, and a missing folder gives an empty map.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        if (fs::exists(folder_))
            for (const auto &e : fs::directory_iterator(folder_)) all[e.path().filename().string()] = read_bytes(e.path());
        return all;
    }
    // The default identifier is the canonical one, for which the second store is not asked.
    // Passing a different one brings the canonical store into play.
    std::expected<StorageKey, std::string> set_up(std::string_view identifier = "com.tandrel.quillory") {
        return ks::load_or_create_storage_key(folder_, identifier, primary_, canonical_);
    }

    test_support::XdgSandbox sandbox_;
    // Declared after the sandbox because its initial value comes from it.
    fs::path folder_ = sandbox_.data() / "com.tandrel.quillory";
    FakeKeyStore primary_, canonical_;
};

TEST_F(KeySetupTest, DecisionTable) {
    // The letters name the place where a key lives: L in the legacy file, S in the primary store,
    // K in the canonical store.
    const StorageKey L = sample_key(1), S = sample_key(2), K = sample_key(3);
    enum class Cred { Absent, WithL, WithS, WithK };
    struct Row {
        std::string name;
        bool legacy;
        std::optional<StorageKey> store;
        Cred cred;
        bool identifiers_differ;
        std::optional<StorageKey> canonical;
        std::variant<StorageKey, std::string> expected;  // a key, or the refusal text
        // Refers to the primary store. The canonical one is not written in any row.
        bool store_written;
        bool legacy_left;
    };
    const std::string conflict(ks::CONFLICT_TEXT), missing(ks::MISSING_TEXT);
    // A legacy file goes away once the primary store holds the same key, and stays when the two
    // disagree. In the row without a key for its file the canonical store does hold K, but the
    // identifiers are equal, so it is not asked and the key counts as missing.
    const std::vector<Row> rows = {
        {"legacy equals store, file present", true, L, Cred::WithL, false, {}, L, false, false},
        {"legacy equals store, no file", true, L, Cred::Absent, false, {}, L, false, false},
        {"legacy and store disagree", true, S, Cred::Absent, false, {}, conflict, false, true},
        {"legacy only, file present", true, std::nullopt, Cred::WithL, false, {}, L, true, false},
        {"legacy only, no file", true, std::nullopt, Cred::Absent, false, {}, L, true, false},
        {"store only, file present", false, S, Cred::WithS, false, {}, S, false, false},
        {"store only, no file", false, S, Cred::Absent, false, {}, S, false, false},
        {"canonical store holds the key", false, std::nullopt, Cred::WithK, true, K, K, true, false},
        {"no key anywhere for a file", false, std::nullopt, Cred::WithS, false, K, missing, false, false},
        {"nothing at all: a new key", false, std::nullopt, Cred::Absent, false, {}, StorageKey{}, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder_);
        primary_ = FakeKeyStore{};
        canonical_ = FakeKeyStore{};
        primary_.held = row.store;
        canonical_.held = row.canonical;
        // The line break at the end belongs to the test: a legacy file that ends in one is still
        // accepted.
        if (row.legacy) write_legacy(ks::encode_key(L) + "\n");
        if (row.cred == Cred::WithL) write_credentials(L);
        if (row.cred == Cred::WithS) write_credentials(S);
        if (row.cred == Cred::WithK) write_credentials(K);
        // Taken after the preparation, so it holds exactly what the set-up finds.
        const auto before = files();

        auto key = set_up(row.identifiers_differ ? "com.tandrel.quillory.dev" : "com.tandrel.quillory");
        if (const auto *text = std::get_if<std::string>(&row.expected)) {
            EXPECT_EQ(error_of(key), *text);
        } else {
            ASSERT_TRUE(key) << key.error();
            const StorageKey expected = std::get<StorageKey>(row.expected);
            if (expected == StorageKey{}) {
                EXPECT_NE(*key, StorageKey{});
                // A generated key cannot be known beforehand. What can be checked is that the key
                // returned is the one the store now holds, or the next start would not find it.
                EXPECT_EQ(primary_.held, *key);
            } else {
                EXPECT_EQ(*key, expected);
            }
        }
        EXPECT_EQ(primary_.writes, row.store_written ? 1 : 0);
        EXPECT_EQ(canonical_.writes, 0);
        // One read when the identifiers differ, none when they are equal.
        EXPECT_EQ(canonical_.reads, row.identifiers_differ ? 1 : 0);
        EXPECT_EQ(fs::exists(legacy()), row.legacy_left);
        // The credentials file is never touched.
        if (row.cred != Cred::Absent) {
            EXPECT_EQ(read_bytes(credentials()), before.at("auth_credentials.enc"));
        }
        if (!key) {
            EXPECT_EQ(files(), before);
        }
    }
}

TEST_F(KeySetupTest, RefusalsTouchNothing) {
    const StorageKey L = sample_key(1), S = sample_key(2);
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string answer;
        // Attempts, not successes: a refused write and a write that reads back wrongly both count
        // as 1.
        int store_writes;
    };
    const std::string unavailable(ks::UNAVAILABLE_TEXT), unverified(auth::storage::KEY_UNVERIFIED_TEXT);
    // A write is trusted only after reading it back, and until then the legacy file has to stay,
    // as it may be the only copy of the key. The 33-byte case has a usable key in the store as
    // well, and the malformed legacy file still causes a refusal.
    const std::vector<Case> cases = {
        {"the store cannot be read", [&] { write_credentials(S); primary_.read_fails = true; }, unavailable, 0},
        {"the store refuses the write", [&] { write_legacy(ks::encode_key(L)); primary_.write_fails = true; }, unavailable, 1},
        {"the write reads back as nothing",
         [&] { write_legacy(ks::encode_key(L)); primary_.read_back_instead = std::optional<StorageKey>(); }, unavailable, 1},
        {"the write reads back as another key",
         [&] { write_legacy(ks::encode_key(L)); primary_.read_back_instead = std::optional(S); }, unavailable, 1},
        {"the legacy key does not open the file", [&] { write_legacy(ks::encode_key(L)); write_credentials(S); }, unverified, 0},
        {"the stored key does not open the file", [&] { primary_.held = S; write_credentials(L); }, unverified, 0},
        {"the canonical store cannot be read",
         [&] { write_credentials(S); canonical_.read_fails = true; }, unavailable, 0},
        {"the canonical store has no key", [&] { write_credentials(S); }, std::string(ks::MISSING_TEXT), 0},
        {"a legacy key of 31 bytes", [&] { write_legacy(platform::util::base64url_encode(std::string(31, 'k'))); }, "Invalid key length", 0},
        {"a legacy key of 33 bytes", [&] { primary_.held = S; write_legacy(platform::util::base64url_encode(std::string(33, 'k'))); }, "Invalid key length", 0},
        {"a padded legacy key", [&] { write_legacy(ks::encode_key(L) + "="); }, "Failed to decode key: ", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        primary_ = FakeKeyStore{};
        canonical_ = FakeKeyStore{};
        // The preparation runs here and not when the table is built, because it has to follow the
        // removal of the folder and the new fakes.
        c.prepare();
        const auto before = files();
        // The name of a case also selects the identifier: one beginning with "the canonical" runs
        // with the differing identifier. Renaming such a case would change what it tests.
        auto key = set_up(c.name.starts_with("the canonical") ? "com.tandrel.quillory.dev" : "com.tandrel.quillory");
        ASSERT_FALSE(key);
        // Compared as a prefix because the decoding refusal goes on with its reason after the
        // colon.
        EXPECT_TRUE(key.error().starts_with(c.answer)) << key.error();
        EXPECT_EQ(primary_.writes, c.store_writes);
        EXPECT_EQ(files(), before);
    }
}

// An empty file or a damaged envelope can be opened by no key: it is set
// aside and the set-up goes on as if no file existed, so the next sign-in
// works. A file that parses but does not decrypt keeps its refusal.
TEST_F(KeySetupTest, UnopenableFilesAreSetAsideBeforeTheDecision) {
    const StorageKey S = sample_key(2);
    test_support::LogCapture log;
    struct Case {
        std::string content;
        std::optional<StorageKey> store;
        std::string set_aside_as;
    };
    // White space alone counts as empty. Damaged covers both a text cut off in the middle and
    // "[]", which is valid JSON but not an envelope. Each kind appears once with a key in the
    // store and once without.
    for (const auto &c : std::vector<Case>{{"", S, "auth_credentials.enc.empty"},
                                          {" \n", std::nullopt, "auth_credentials.enc.empty"},
                                          {"{\"iv\":", S, "auth_credentials.enc.corrupt"},
                                          {"[]", std::nullopt, "auth_credentials.enc.corrupt"}}) {
        SCOPED_TRACE(c.content);
        fs::remove_all(folder_);
        primary_ = FakeKeyStore{};
        primary_.held = c.store;
        fs::create_directories(folder_);
        std::ofstream(credentials(), std::ios::binary) << c.content;
        auto key = set_up();
        ASSERT_TRUE(key) << key.error();
        // Without a stored key a new one is generated, whose value cannot be foretold.
        if (c.store) {
            EXPECT_EQ(*key, *c.store);
        }
        EXPECT_FALSE(fs::exists(credentials()));
        // The file is renamed with its content intact, not deleted.
        EXPECT_EQ(read_bytes(folder_ / c.set_aside_as), c.content);

        // The storage then opens and a sign-in writes a session.
        auto storage = auth::SecureStorage::create(folder_).value();
        ASSERT_TRUE(storage->install_key(*key));
        EXPECT_EQ(storage->get_credentials().value(), std::nullopt);
        ASSERT_TRUE(storage->store_credentials(auth::StoredCredentials{"a", "r", std::string(64, 'a'), 1, {}}));
        // A second set-up finds the key in the store and must open the file just written with it,
        // as the next start of the program would.
        EXPECT_TRUE(set_up());
    }
    EXPECT_TRUE(log.has("info Stored credentials file is empty; treating as no session"));

    // Parses, does not decrypt: refused, untouched.
    fs::remove_all(folder_);
    primary_ = FakeKeyStore{};
    primary_.held = S;
    // An intact envelope under a key that is not in the store. Unlike the damaged files it may
    // still be opened by the right key, so it must stay in place.
    write_credentials(sample_key(7));
    const auto before = files();
    EXPECT_EQ(error_of(set_up()), auth::storage::KEY_UNVERIFIED_TEXT);
    EXPECT_EQ(files(), before);
}

// A sign-out removes the credentials file without the key, so it may do so
// while the set-up waits on the store: the key then found is proven against
// no file, as if there had been none, instead of being refused as unverified.
TEST_F(KeySetupTest, ACredentialsFileRemovedWhileTheStoreIsAskedNeedsNoProof) {
    const StorageKey L = sample_key(1), S = sample_key(2);
    struct Case {
        std::string name;
        std::optional<StorageKey> store;
        bool legacy;
        StorageKey expected;
    };
    // The two rows cover both places a key can come from, since each of them is normally proven
    // against the credentials file.
    for (const auto &c : std::vector<Case>{{"the key in the store", S, false, S}, {"the legacy key", std::nullopt, true, L}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        primary_ = FakeKeyStore{};
        primary_.held = c.store;
        if (c.legacy) write_legacy(ks::encode_key(L));
        write_credentials(c.expected);
        // The file exists when the set-up begins and is gone before the store has answered.
        primary_.while_asked = [&] { ASSERT_TRUE(auth::storage::remove_credentials_file(credentials())); };
        auto key = set_up();
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(*key, c.expected);
        // In the first row the store held the key from the start, in the second it was moved there
        // from the legacy file.
        EXPECT_EQ(primary_.held, c.expected);
        EXPECT_FALSE(fs::exists(legacy()));
        // Nothing was set aside either: the removed file leaves no renamed copy.
        EXPECT_TRUE(files().empty());
    }
}

TEST(KeyText, DecodesTheStoredFormOnly) {
    const StorageKey key = sample_key(4);
    const std::string text = ks::encode_key(key);
    // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(ks::decode_key(text), key);
    // Padding is refused, not ignored, so a key has a single accepted spelling in this respect.
    EXPECT_EQ(error_of(ks::decode_key(text + "=")), "Failed to decode key: invalid URL-safe Base64 without padding");
    // Valid Base64 of the wrong length gets past the decoding and is refused by the length check,
    // hence the other text.
    EXPECT_EQ(error_of(ks::decode_key(platform::util::base64url_encode(std::string(31, 'x')))), "Invalid key length");
    EXPECT_EQ(ks::unavailable(), ks::UNAVAILABLE_TEXT);
}

}  // namespace
