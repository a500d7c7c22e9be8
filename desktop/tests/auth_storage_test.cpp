// The encrypted credentials file and the device fingerprint, on real files
// in a private data folder with real AES-256-GCM. A full disk comes from the
// storage layer's fault hook (tests run as root).

#include "auth/fingerprint.h"
#include "auth/storage.h"
#include "platform/util/crypto.h"
#include "storage/io.h"
#include "support/log_capture.h"
#include "support/files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using auth::SecureStorage;
using auth::StoredCredentials;
using auth::storage::StorageKey;

using test_support::read_bytes;

// The stream is a temporary, so it is flushed and closed when the statement ends and a read on the
// next line sees the whole content. Truncation means the file holds exactly these bytes, whatever
// it held before.
void write_bytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// also fails if one of those is set.
unsigned mode_of(const fs::path &path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Seed 1 gives 1, 8, 15 and so on; seed 9 gives 9, 16, 23. The two keys used here therefore differ
// in each byte, and neither is uniform.
StorageKey key_of(std::uint8_t seed) {
    StorageKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
    return key;
}

// The record that most tests store and compare with. Its token texts are distinctive enough to
// search for in log lines, and the expiry does not fit in 32 bits, so a narrowing on the way to
// the file would show up in the comparison.
StoredCredentials session() {
    StoredCredentials c;
    c.access_token = "access-token-a1";
    c.encrypted_refresh_token = "refresh-token-r1";
    c.device_fingerprint = std::string(64, 'a');
    c.token_expiry_ms = 1'900'000'000'000;
    c.user = {"user-1", "user@example.org", true, {"member", "beta"}};
    return c;
}

std::string b64(std::string_view bytes) { return platform::util::base64url_encode(bytes); }

// Each test gets its own data folder and a storage that already holds key_of(1), with no
// credentials file yet. Tests that need a wrong key open a second SecureStorage and install
// key_of(9) there.
class AuthStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = SecureStorage::create(folder_);
        ASSERT_TRUE(made);
        storage_ = std::move(*made);
        ASSERT_TRUE(storage_->install_key(key_of(1)));
    }
    // The fault hook outlives a test, so it is cleared here too, for a test that an ASSERT ends
    // before its own reset.
    void TearDown() override { storage::io::set_fault_hook({}); }

    // An envelope of chosen member texts, in the written layout.
    static std::string envelope(const std::string &iv, const std::string &data, const std::string &tag) {
        // The texts are pasted in without JSON escaping. That is enough for base64 in either
        // alphabet, padded or not, and lets a case put in a member that the real writer would not
        // produce.
        return "{\n  \"iv\": \"" + iv + "\",\n  \"data\": \"" + data + "\",\n  \"tag\": \"" + tag + "\"\n}";
    }
    nlohmann::json stored_envelope() { return nlohmann::json::parse(read_bytes(path())); }
    fs::path path() const { return storage_->path(); }

    // The order of these members matters: folder_ is computed from sandbox_, and destruction runs
    // in reverse, so the storage goes before the folder it works in.
    test_support::XdgSandbox sandbox_;
    fs::path folder_ = sandbox_.data() / "com.tandrel.quillory";
    std::unique_ptr<SecureStorage> storage_;
};

TEST_F(AuthStorageTest, ARecordRoundTripsInAFreshPrettyEnvelopeForEveryWrite) {
    // Planted before the store, so that its absence further down shows that a successful write
    // removes an old backup.
    write_bytes(folder_ / "auth_credentials.bak", "stale");
    ASSERT_TRUE(storage_->store_credentials(session()));
    const std::string first = read_bytes(path());
    // Unpadded base64 turns the 12-byte nonce into 16 characters and the 16-byte tag into 22.
    // regex_match must cover the whole file, so even a trailing newline would fail.
    EXPECT_TRUE(std::regex_match(first, std::regex("\\{\n  \"iv\": \"[A-Za-z0-9_-]{16}\",\n  \"data\": "
                                                   "\"[A-Za-z0-9_-]+\",\n  \"tag\": \"[A-Za-z0-9_-]{22}\"\n\\}")))
        << first;
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_FALSE(fs::exists(folder_ / "auth_credentials.bak"));
    // The outer value says whether the read worked, the inner one whether a record is stored. Both
    // are checked before the double dereference.
    auto read = storage_->get_credentials();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, session());
    // Ciphertext as long as the compact record.
    const std::string compact = platform::json::to_text(session());
    // GCM adds no padding, so the ciphertext is exactly as long as the text that was sealed. Equal
    // sizes show that the record goes in without indentation, although the envelope around it is
    // indented.
    EXPECT_EQ(platform::util::base64url_decode(stored_envelope()["data"].get<std::string>())->size(), compact.size());

    // The same record under the same key must still change all three members. That takes a new
    // nonce for each write, since GCM loses its protection when a nonce is used twice with one
    // key.
    const auto before = stored_envelope();
    ASSERT_TRUE(storage_->store_credentials(session()));
    const auto after = stored_envelope();
    for (const char *member : {"iv", "data", "tag"}) EXPECT_NE(before[member], after[member]) << member;

    // A record before any sign-in: empty tokens, expiry 0.
    StoredCredentials bare;
    bare.device_fingerprint = std::string(64, 'b');
    ASSERT_TRUE(storage_->store_credentials(bare));
    EXPECT_EQ(storage_->get_credentials().value(), bare);
}

// Each case replaces the file; `answer` is what a read says (empty: the
// record reads back), `kept` whether the file stays byte-identical.
TEST_F(AuthStorageTest, FileFormatTable) {
    // The record is sealed once and the cases rearrange or damage its parts, so a case differs
    // from the good file just in what its name says.
    auto sealed = storage_->encrypt(platform::json::to_text(session()));
    ASSERT_TRUE(sealed);
    const std::string iv = b64(sealed->nonce), data = b64(sealed->ciphertext), tag = b64(sealed->tag);
    // Sealed under key_of(9) in a folder of its own, which leaves the fixture's file alone. The
    // envelope is well formed, so it is the decryption that has to refuse it.
    auto other_key = [&] {
        auto other = SecureStorage::create(sandbox_.root() / "other").value();
        EXPECT_TRUE(other->install_key(key_of(9)));
        auto s = other->encrypt(platform::json::to_text(session())).value();
        return envelope(b64(s.nonce), b64(s.ciphertext), b64(s.tag));
    };
    // Seals any text under the right key. Decryption then succeeds, and a failure can come only
    // from reading the record inside.
    auto with_plaintext = [&](const std::string &plain) {
        auto s = storage_->encrypt(plain).value();
        return envelope(b64(s.nonce), b64(s.ciphertext), b64(s.tag));
    };
    // The ordered variant keeps the members in their written order, so erasing one changes nothing
    // else about the text.
    nlohmann::ordered_json inner = nlohmann::ordered_json::parse(platform::json::to_text(session()));
    auto without = [&](const char *member) {
        auto copy = inner;
        copy.erase(member);
        return with_plaintext(copy.dump());
    };
    auto with_extra = inner;
    with_extra["added_later"] = 5;
    // The standard alphabet has + and / where the stored one has - and _. Padding is stripped so
    // that the alphabet alone is at fault. A ciphertext that happens to use neither character
    // encodes the same both ways, and the case below then appends a + to stay invalid.
    std::string standard_data = platform::util::base64_encode(sealed->ciphertext);
    while (!standard_data.empty() && standard_data.back() == '=') standard_data.pop_back();

    const std::string undecryptable(auth::storage::UNDECRYPTABLE_TEXT);
    struct Case {
        std::string name;
        std::string content;
        std::string answer;  // "" reads the record; otherwise the start of the failure text
        bool kept;
    };
    // The cases split on whether the envelope has its three members. If it has, the file stays in
    // place even when a member cannot be decoded or decrypted; if one is missing, the file is
    // moved aside. The padded nonce is cut to 10 bytes because that encodes to 14 characters and
    // two = signs, 16 in all like a good nonce, so it is the padding that is refused and not the
    // length.
    const std::vector<Case> cases = {
        {"written layout", envelope(iv, data, tag), "", true},
        {"members reordered and compact", "{\"tag\":\"" + tag + "\",\"data\":\"" + data + "\",\"iv\":\"" + iv + "\"}", "", true},
        {"an extra member", "{\"v\":2,\"iv\":\"" + iv + "\",\"data\":\"" + data + "\",\"tag\":\"" + tag + "\"}", "", true},
        {"an 11-byte nonce", envelope(b64(sealed->nonce.substr(0, 11)), data, tag), undecryptable, true},
        {"a 13-byte nonce", envelope(b64(sealed->nonce + "x"), data, tag), undecryptable, true},
        {"a padded nonce", envelope(platform::util::base64_encode(sealed->nonce.substr(0, 10)), data, tag),
         "Failed to decode IV: ", true},
        {"the standard alphabet", envelope(iv, standard_data == data ? data + "+" : standard_data, tag),
         "Failed to decode data: ", true},
        {"a padded tag", envelope(iv, data, tag + "=="), "Failed to decode tag: ", true},
        {"another key", other_key(), undecryptable, true},
        {"a record without its fingerprint", without("device_fingerprint"), "Failed to parse credentials: ", true},
        {"a record without its user", without("user"), "Failed to parse credentials: ", true},
        {"a record with an extra member", with_plaintext(with_extra.dump()), "", true},
        {"a missing tag", "{\"iv\":\"" + iv + "\",\"data\":\"" + data + "\"}", std::string(auth::storage::CORRUPT_TEXT), false},
        {"an empty object", "{}", std::string(auth::storage::CORRUPT_TEXT), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so that a .corrupt file found after the read comes from this case and not
        // from an earlier one. Removing a file that is not there is no error.
        fs::remove(folder_ / "auth_credentials.enc.corrupt");
        write_bytes(path(), c.content);
        auto read = storage_->get_credentials();
        // Runs after the read and so sees the file as the read left it. Where the read has moved
        // the file away, the result is not checked.
        auto verified = auth::storage::verify_storage_key(path(), key_of(1));
        if (c.answer.empty()) {
            ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message);
            EXPECT_EQ(**read, session());
            EXPECT_TRUE(verified);
        } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().message.starts_with(c.answer)) << read.error().message;
        }
        // The existence check comes first, so a file that was moved aside counts as not kept
        // without being opened.
        EXPECT_EQ(fs::exists(path()) && read_bytes(path()) == c.content, c.kept);
        if (!c.kept) {
            EXPECT_EQ(read_bytes(folder_ / "auth_credentials.enc.corrupt"), c.content);
            EXPECT_EQ(storage_->get_credentials().value(), std::nullopt);  // then signed out
        }
        // This includes the records without a fingerprint or a user: the key does decrypt them,
        // yet it counts as unverified, because verification wants a readable record and not just a
        // matching tag.
        if (!c.answer.empty() && c.kept) {
            EXPECT_EQ(verified.error(), auth::storage::KEY_UNVERIFIED_TEXT);
        }
    }
}

TEST_F(AuthStorageTest, AnUndecryptableFileFailsEveryReadAndStaysUntouched) {
    // A second storage on the same folder writes to the same path under another key, which leaves
    // storage_ with the situation after a key change.
    auto other = SecureStorage::create(folder_).value();
    ASSERT_TRUE(other->install_key(key_of(9)));
    ASSERT_TRUE(other->store_credentials(session()));
    const std::string bytes = read_bytes(path());
    test_support::LogCapture log;
    // Read twice, because the first failure must not move the file or leave something behind that
    // turns the second read into "no session".
    for (int i = 0; i < 2; ++i) EXPECT_EQ(storage_->get_credentials().error().message, auth::storage::UNDECRYPTABLE_TEXT);
    // An update reads the stored record before it changes it, so the read's failure comes back and
    // nothing is written over a session that the right key could still open.
    EXPECT_EQ(storage_->update_access_token("x", 1).error().message, auth::storage::UNDECRYPTABLE_TEXT);
    EXPECT_EQ(storage_->store_device_fingerprint(std::string(64, 'c')).error().message, auth::storage::UNDECRYPTABLE_TEXT);
    EXPECT_EQ(read_bytes(path()), bytes);
    std::size_t warnings = 0;
    for (const auto &line : log.lines)
        if (line.starts_with("warn Credential decryption failed (likely key change): StorageError: Decryption failed"))
            ++warnings;
    EXPECT_EQ(warnings, 4u);  // one per read, the read of each update included
}

TEST_F(AuthStorageTest, EmptyFilesAreSetAsideAndTheBackupIsRecovered) {
    test_support::LogCapture log;
    // Whitespace alone counts as empty. The file is renamed to .empty and the answer is "no
    // session", not an error.
    write_bytes(path(), "\n");
    EXPECT_EQ(storage_->get_credentials().value(), std::nullopt);
    EXPECT_EQ(read_bytes(folder_ / "auth_credentials.enc.empty"), "\n");
    write_bytes(path(), " \t ");
    EXPECT_EQ(storage_->get_credentials().value(), std::nullopt);
    EXPECT_EQ(read_bytes(folder_ / "auth_credentials.enc.empty"), " \t ");  // the later one replaces it
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_TRUE(log.has("info Stored credentials file is empty; treating as no session"));

    // A backup left by an earlier version is the session.
    ASSERT_TRUE(storage_->store_credentials(session()));
    // The rename leaves the backup as the sole copy. The read has to return it and put the main
    // file back; the backup must be gone once the next write succeeds.
    fs::rename(path(), folder_ / "auth_credentials.bak");
    EXPECT_EQ(storage_->get_credentials().value(), session());
    EXPECT_TRUE(fs::exists(path()));
    ASSERT_TRUE(storage_->update_access_token("access-2", 5));
    EXPECT_FALSE(fs::exists(folder_ / "auth_credentials.bak"));
}

TEST_F(AuthStorageTest, UpdatesAndClearing) {
    // Nothing stored: updates write nothing, clearing succeeds.
    EXPECT_TRUE(storage_->update_access_token("a", 1));
    EXPECT_TRUE(storage_->clear_refresh_token());
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_TRUE(storage_->clear_credentials());

    ASSERT_TRUE(storage_->store_credentials(session()));
    // An empty refresh token means the same as none given: the stored one stays. Both forms are
    // tried before the third update really replaces it.
    ASSERT_TRUE(storage_->update_tokens("access-2", std::string(), 10));
    ASSERT_TRUE(storage_->update_tokens("access-3", std::nullopt, 11));
    auto c = storage_->get_credentials().value().value();
    EXPECT_EQ(c.access_token, "access-3");
    EXPECT_EQ(c.token_expiry_ms, 11);
    EXPECT_EQ(c.encrypted_refresh_token, "refresh-token-r1");
    ASSERT_TRUE(storage_->update_tokens("access-4", std::string("refresh-2"), 12));
    EXPECT_EQ(storage_->get_credentials().value()->encrypted_refresh_token, "refresh-2");

    // Clearing the refresh token also sets the expiry to 0, while the access token and the user
    // stay.
    ASSERT_TRUE(storage_->clear_refresh_token());
    c = storage_->get_credentials().value().value();
    EXPECT_EQ(c.encrypted_refresh_token, "");
    EXPECT_EQ(c.token_expiry_ms, 0);
    EXPECT_EQ(c.access_token, "access-4");
    EXPECT_EQ(c.user, session().user);

    // The backup has to go as well, since a read that finds just a backup recovers it, and the
    // user would be signed in again after signing out.
    write_bytes(folder_ / "auth_credentials.bak", "old");
    ASSERT_TRUE(storage_->clear_credentials());
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(fs::exists(folder_ / "auth_credentials.bak"));
    EXPECT_TRUE(storage_->has_room_for_rotation());
}

TEST_F(AuthStorageTest, AFullDiskKeepsThePreviousSession) {
    ASSERT_TRUE(storage_->store_credentials(session()));
    const std::string bytes = read_bytes(path());
    // The hook returns the errno to fail with, or 0 to let the operation through. Only the write
    // step fails here; the other steps run for real.
    storage::io::set_fault_hook([](storage::io::FaultPoint point, const fs::path &) {
        return point == storage::io::FaultPoint::Write ? ENOSPC : 0;
    });
    auto failed = storage_->update_access_token("access-new", 99);
    // Cleared before the first assertion, so the checks below read the file without injected
    // failures.
    storage::io::set_fault_hook({});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("STORAGE_FULL: ")) << failed.error().message;
    EXPECT_EQ(read_bytes(path()), bytes);
    EXPECT_EQ(storage_->get_credentials().value(), session());
    storage::io::reset_no_space_state();
}

// One limit for writing and reading: the largest record that is written
// reads back, one byte of file more is refused and the stored session stays.
TEST_F(AuthStorageTest, ARecordTooLargeToReadBackIsNeverWritten) {
    using auth::storage::MAX_FILE_BYTES;
    // The letter x needs no escaping in JSON, so one more character makes the record exactly one
    // byte longer.
    const auto with_token = [](std::size_t length) {
        StoredCredentials c = session();
        c.access_token.assign(length, 'x');
        return c;
    };
    // The longest access token whose file still fits, and one longer.
    std::size_t low = 0, high = MAX_FILE_BYTES;
    // A binary search that keeps low fitting and high too large: an empty token fits, and a token
    // of MAX_FILE_BYTES alone exceeds the limit. The conditional picks the bound that moves to
    // mid. The range of 4,194,304 halves 22 times until the two are neighbours. Searching avoids
    // working out the base64 growth, where one more byte adds one or two characters.
    while (high - low > 1) {
        const std::size_t mid = low + (high - low) / 2;
        (auth::storage::file_size_of(with_token(mid)) <= MAX_FILE_BYTES ? low : high) = mid;
    }
    const StoredCredentials largest = with_token(low), over = with_token(high);

    ASSERT_TRUE(storage_->store_credentials(largest));
    // file_size_of predicts the size without writing, and the limit check rests on it, so it has
    // to match the real file to the byte.
    EXPECT_EQ(fs::file_size(path()), auth::storage::file_size_of(largest));
    EXPECT_EQ(storage_->get_credentials().value(), largest);

    // Puts a small record back, so the refused writes have a known earlier session to leave alone.
    ASSERT_TRUE(storage_->store_credentials(session()));
    const std::string before = read_bytes(path());
    EXPECT_EQ(auth::storage::file_size_of(session()), before.size());
    auto refused = storage_->store_credentials(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Credentials too large to store (" +
                                           std::to_string(auth::storage::file_size_of(over)) +
                                           " bytes; the limit is 4194304)");
    // The update stores an expiry of 1 in place of a 13-digit one, which shortens the record by 12
    // bytes. The 64 extra characters more than make up for that, so the result is still over the
    // limit.
    EXPECT_FALSE(storage_->update_access_token(over.access_token + std::string(64, 'x'), 1));
    EXPECT_TRUE(read_bytes(path()) == before);  // unchanged, byte for byte
    EXPECT_EQ(storage_->get_credentials().value(), session());
}

TEST_F(AuthStorageTest, WithoutAKeyNothingIsReadOrWritten) {
    // Created on the same folder but without install_key. The store must fail before it creates a
    // file.
    auto bare = SecureStorage::create(folder_).value();
    EXPECT_EQ(bare->store_credentials(session()).error().message, auth::storage::NOT_INITIALIZED_TEXT);
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(AuthStorageTest, FingerprintsAreMadeOnceAndReplacedWhenInvalid) {
    const fs::path id = sandbox_.root() / "machine-id";
    write_bytes(id, "0123456789abcdef\n");
    // The candidates are tried in order: the first path does not exist, so the second is used.
    // With no readable file at all, as in the next line, a fingerprint of the same form still
    // comes out.
    const std::string a = auth::fingerprint::generate_device_fingerprint({sandbox_.root() / "none", id});
    const std::string b = auth::fingerprint::generate_device_fingerprint({sandbox_.root() / "none"});
    for (const auto &f : {a, b}) {
        EXPECT_EQ(f.size(), 64u);
        EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(a, auth::fingerprint::generate_device_fingerprint({id}));  // a fresh salt every time

    // None stored: a record with empty tokens carries the new one.
    auto first = auth::fingerprint::get_or_create_device_fingerprint(*storage_);
    ASSERT_TRUE(first);
    EXPECT_TRUE(auth::fingerprint::is_valid_fingerprint(*first));
    auto record = storage_->get_credentials().value().value();
    EXPECT_EQ(record.device_fingerprint, *first);
    EXPECT_EQ(record.access_token, "");
    EXPECT_EQ(record.token_expiry_ms, 0);
    EXPECT_EQ(auth::fingerprint::get_or_create_device_fingerprint(*storage_), first);

    struct Case {
        std::string stored;
        bool kept;
    };
    // Upper-case hex is accepted and kept as it is, not rewritten in lower case. An empty text, 63
    // characters, or a letter beyond f makes the function store a new fingerprint.
    for (const auto &c : std::vector<Case>{{std::string(64, 'F'), true},
                                          {"", false},
                                          {std::string(63, 'a'), false},
                                          {std::string(64, 'g'), false}}) {
        SCOPED_TRACE(c.stored);
        auto s = session();
        s.device_fingerprint = c.stored;
        ASSERT_TRUE(storage_->store_credentials(s));
        auto got = auth::fingerprint::get_or_create_device_fingerprint(*storage_).value();
        EXPECT_EQ(got == c.stored, c.kept);
        auto now = storage_->get_credentials().value().value();
        EXPECT_EQ(now.device_fingerprint, got);
        EXPECT_EQ(now.access_token, s.access_token);  // the rest of the session stays
    }
}

TEST_F(AuthStorageTest, TwoFirstFingerprintRequestsAgreeOnTheStoredOne) {
    // Clearing at the start of each round makes both threads find no record. If looking and
    // storing were not one step, each could make its own fingerprint, and one caller would hold a
    // value that the other has overwritten. Twenty rounds give that interleaving more chances to
    // appear.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(storage_->clear_credentials());
        std::string seen[2];
        // Each thread writes its own element and both are joined before the comparison, so no lock
        // is needed. A failure becomes "?", and two failures cannot pass as agreement because the
        // stored value is compared as well.
        std::thread one([&] { seen[0] = auth::fingerprint::get_or_create_device_fingerprint(*storage_).value_or("?"); });
        std::thread two([&] { seen[1] = auth::fingerprint::get_or_create_device_fingerprint(*storage_).value_or("?"); });
        one.join();
        two.join();
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(storage_->get_credentials().value()->device_fingerprint, seen[0]);
    }
}

TEST_F(AuthStorageTest, NoTokenKeyOrFingerprintReachesTheLog) {
    test_support::LogCapture log;
    ASSERT_TRUE(storage_->store_credentials(session()));
    const std::string fingerprint = auth::fingerprint::get_or_create_device_fingerprint(*storage_).value();
    auto other = SecureStorage::create(folder_).value();
    ASSERT_TRUE(other->install_key(key_of(9)));
    (void)other->get_credentials();                                    // a decryption failure is logged
    // The token text stands where the nonce belongs and the other members are missing, so a log
    // line that quoted the corrupt content would give the token away.
    write_bytes(path(), "{\"iv\":\"access-token-a1\"}");               // a corrupt file is logged
    (void)storage_->get_credentials();
    // The key's bytes belong to a temporary that lives until the end of this statement, by which
    // time the encoder has returned its own string.
    const std::string key_text =
        platform::util::base64url_encode(std::string_view(reinterpret_cast<const char *>(key_of(1).data()), 32));
    // Without this check, a capture that recorded nothing would pass the loop below.
    ASSERT_FALSE(log.lines.empty());
    for (const auto &line : log.lines) {
        for (const std::string &secret : {std::string("access-token-a1"), std::string("refresh-token-r1"), fingerprint,
                                          key_text})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

}  // namespace
