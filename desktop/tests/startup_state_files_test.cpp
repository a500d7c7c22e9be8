// Every state file the program reads as it starts, fed what a damaged disk
// or another program can leave in it: a number no double holds, nesting far
// deeper than any record, bytes that are not UTF-8. Each reader answers (a
// value or an error text), no exception of the JSON library escapes it, and
// the damaged bytes are still on disk afterwards, in place or set aside.
// The same values in a member no reader knows are skipped: every stored
// file then reads as if the member were not there.
//
// The readers run here as the start-up and the page's first calls run them:
// starting the real program once for each of these rows (over twenty starts
// of WebKit under Xvfb) would show no more, since whether the page's first
// calls reach a reader is the page's business; startup_gui_test starts the
// real program over a damaged settings file and mute marker.
#include "audio/system_mute.h"
#include "auth/storage.h"
#include "commands/vocabulary_sync.h"
#include "platform/json/record.h"
#include "platform/util/crypto.h"
#include "storage/config.h"
#include "storage/history.h"
#include "support/scratch.h"
#include "vocabulary/v2.h"
#include "vocabulary_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whether some file in `folder` holds exactly `bytes`.
bool kept(const fs::path &folder, const std::string &bytes) {
    for (const auto &entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && read_file(entry.path()) == bytes) return true;
    return false;
}

// `base` (a JSON object with members) with one more in front, whose value
// is `value`.
std::string with_member(const std::string &base, const std::string &value) {
    return "{\"extra\":" + value + "," + base.substr(1);
}

auth::storage::StorageKey test_key() {
    auth::storage::StorageKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(5 * i + 2);
    return key;
}

std::shared_ptr<auth::SecureStorage> credential_store(const fs::path &folder) {
    std::shared_ptr<auth::SecureStorage> storage = auth::SecureStorage::create(folder).value();
    EXPECT_TRUE(storage->install_key(test_key()));
    return storage;
}

// The file bytes of `plaintext` sealed as the credentials file seals a record.
std::string sealed(auth::SecureStorage &storage, const std::string &plaintext) {
    const auto box = storage.encrypt(plaintext).value();
    using platform::util::base64url_encode;
    return "{\n  \"iv\": \"" + base64url_encode(box.nonce) + "\",\n  \"data\": \"" + base64url_encode(box.ciphertext) +
           "\",\n  \"tag\": \"" + base64url_encode(box.tag) + "\"\n}";
}

// One state file: where it lives, a valid document of it, how damaged text
// becomes the file's bytes, and the reader the program runs over it.
struct StateFile {
    const char *name;
    std::function<fs::path(const test_support::XdgSandbox &)> path;
    std::string base;
    std::function<std::string(const fs::path &, const std::string &)> bytes;
    std::function<void(const fs::path &)> read;
};

std::string as_is(const fs::path &, const std::string &text) { return text; }

TEST(StartupStateFiles, EveryReaderAnswersDamagedFilesAndKeepsThem) {
    // Each base is what the program itself writes.
    const std::string settings = storage::config::to_json(storage::config::Config::defaults());
    const std::string marker = audio::system_mute::serialize_marker({2, "s", false, "2026-01-01T00:00:00+00:00"});
    const std::string history = platform::json::to_text(storage::history::HistoryDocument{});
    std::string sync_state;
    {
        test_support::ScratchDir scratch("sync-state");
        ASSERT_TRUE(commands::vocabulary_sync::save_state(scratch.path() / "s.json", {}));
        sync_state = read_file(scratch.path() / "s.json");
    }
    const std::string credentials = platform::json::to_text(
        auth::StoredCredentials{"a", "r", std::string(64, 'f'), 1, {"u", "e", true, {"member"}}});
    const StateFile files[] = {
        {"settings", [](const auto &box) { return box.config() / "quillory" / "config.json"; }, settings, as_is,
         [](const fs::path &) { (void)storage::config::Config::load(); }},
        {"mute marker", [](const auto &box) { return box.config() / "quillory" / "audio_mute_state.json"; }, marker,
         as_is, [](const fs::path &) { audio::system_mute::recover_from_crash_if_any(); }},
        {"history", [](const auto &box) { return box.data() / "quillory" / "history-state.v1.json"; }, history, as_is,
         [](const fs::path &path) {
             storage::history::HistoryRepository repository(path.parent_path());
             (void)repository.page(0, 50, "");
             (void)repository.statistics();
         }},
        {"sync state", [](const auto &box) { return box.data() / "quillory" / "sync-state.json"; }, sync_state, as_is,
         [](const fs::path &path) { (void)commands::vocabulary_sync::load_state(path); }},
        {"credentials file", [](const auto &box) { return box.data() / "app" / "auth_credentials.enc"; },
         R"({"iv":"","data":"","tag":""})", as_is,
         [](const fs::path &path) { (void)credential_store(path.parent_path())->get_credentials(); }},
        {"credentials record", [](const auto &box) { return box.data() / "app" / "auth_credentials.enc"; },
         credentials,
         [](const fs::path &path, const std::string &text) { return sealed(*credential_store(path.parent_path()), text); },
         [](const fs::path &path) { (void)credential_store(path.parent_path())->get_credentials(); }},
        {"legacy dictionary", [](const auto &box) { return box.data() / "legacy" / "vocabulary.json"; },
         R"({"entries":[]})", as_is, [](const fs::path &path) { (void)vocabulary::v2::migrate(path); }},
    };
    const std::pair<const char *, std::string> damages[] = {
        {"a number no double holds", "1e400"},
        {"nesting 100000 deep", std::string(100'000, '[') + std::string(100'000, ']')},
        {"bytes that are not UTF-8", "\"\xff\xfe\""},
    };

    for (const StateFile &file : files) {
        for (const auto &[damage, value] : damages) {
            SCOPED_TRACE(std::string(file.name) + ", " + damage);
            test_support::XdgSandbox box;
            // The marker's restore asks the sound server through "pactl":
            // one that refuses keeps the machine's own out of the test.
            const fs::path bin = box.root() / "bin";
            write_file(bin / "pactl", "#!/bin/sh\nexit 1\n");
            ::chmod((bin / "pactl").c_str(), 0755);
            const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
            ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);

            const fs::path path = file.path(box);
            fs::create_directories(path.parent_path());
            const std::string bytes = file.bytes(path, with_member(file.base, value));
            write_file(path, bytes);
            EXPECT_NO_THROW(file.read(path));
            EXPECT_TRUE(kept(path.parent_path(), bytes));
            ::setenv("PATH", path_before.c_str(), 1);
        }
    }
}

// Every stored file's reader skips a member it does not know, whatever the
// member holds within the depth limit: the file reads as if it were not
// there. One row per stored file, each planting the member in a document the
// program itself writes and reading it the way the program does; the
// dictionary database's row is its metadata, its other rows are read the same
// way. The sync journal is not here: a change it does not know is refused on
// purpose, since skipping it would lose that change.
struct StoredFile {
    const char *name;
    // Writes the file into the sandbox with one more top-level member.
    std::function<void(const test_support::XdgSandbox &, const std::string &value)> plant;
    // Empty when the reader gave what the document holds, else what it gave.
    std::function<std::string(const test_support::XdgSandbox &)> read;
};

TEST(StartupStateFiles, EveryReaderIgnoresAnUnknownMemberWhateverItHolds) {
    using storage::history::HistoryDocument;
    using storage::history::HistoryRepository;
    const auto history_folder = [](const auto &box) { return box.data() / "quillory"; };
    const auto legacy_folder = [](const auto &box) { return box.data() / "legacy"; };
    const auto credentials_path = [](const auto &box) { return box.data() / "app" / "auth_credentials.enc"; };
    const auto sync_path = [](const auto &box) { return box.data() / "quillory" / "sync-state.json"; };

    quillory_contracts::TranscriptionRecord dictation;
    dictation.id = "a";
    dictation.text = "kept";
    dictation.word_count = 3;
    dictation.duration_seconds = 1;
    dictation.timestamp = "2025-03-14T10:00:00+00:00";
    HistoryDocument history;
    history.revision = 1;
    history.stats.total_words = 3;
    history.records = {dictation};
    history.completed_operations = {"a"};
    history.active_days = {"2025-03-14"};
    const std::string history_text = platform::json::to_text(history);
    const std::string records_text = R"({"records":[)" + platform::json::to_text(dictation) + "]}";
    const auth::StoredCredentials credentials{"a", "r", std::string(64, 'f'), 1, {"u", "e", true, {"member"}}};
    const std::string settings = storage::config::to_json(storage::config::Config::defaults());

    const auto history_page = [=](const auto &box) -> std::string {
        HistoryRepository repository(history_folder(box));
        auto page = repository.page(0, 50, "");
        if (!page) return page.error();
        auto statistics = repository.statistics();
        if (!statistics) return statistics.error();
        return page->total == 1 && statistics->stats.total_words == 3 ? "" : "other content";
    };
    const auto migrated = [=](const auto &box) -> std::string {
        auto state = vocabulary::v2::migrate(legacy_folder(box) / "vocabulary.json");
        return state ? "" : state.error();
    };
    const auto stored_credentials = [=](const auto &box) -> std::string {
        auto read = credential_store(credentials_path(box).parent_path())->get_credentials();
        if (!read) return read.error().message;
        return *read == credentials ? "" : "other content";
    };

    const StoredFile files[] = {
        {"settings",
         [=](const auto &box, const auto &value) {
             write_file(box.config() / "quillory" / "config.json", with_member(settings, value));
         },
         [=](const auto &) -> std::string {
             auto config = storage::config::Config::load();
             if (!config) return config.error();
             return storage::config::to_json(*config) == settings ? "" : "other content";
         }},
        {"mute marker",
         [](const auto &box, const auto &value) {
             write_file(box.config() / "quillory" / "audio_mute_state.json",
                        with_member(audio::system_mute::serialize_marker({2, "s", true, "t"}), value));
         },
         [](const auto &box) -> std::string {
             auto marker = audio::system_mute::read_marker(box.config() / "quillory" / "audio_mute_state.json");
             if (!marker) return marker.error();
             return *marker && (*marker)->endpoint == "s" && (*marker)->prior_muted ? "" : "other content";
         }},
        {"history state",
         [=](const auto &box, const auto &value) {
             write_file(history_folder(box) / "history-state.v1.json", with_member(history_text, value));
         },
         history_page},
        {"history deletion marker",
         [=](const auto &box, const auto &value) {
             HistoryDocument two = history;
             two.records.push_back(dictation);
             two.records.back().id = "b";
             write_file(history_folder(box) / "history-state.v1.json", platform::json::to_text(two));
             write_file(history_folder(box) / "history-deletion.v1.json", with_member(R"({"version":1,"id":"b"})", value));
         },
         [=](const auto &box) -> std::string {
             if (auto error = history_page(box); !error.empty()) return error;
             return fs::exists(history_folder(box) / "history-deletion.v1.json") ? "deletion left pending" : "";
         }},
        {"legacy history",
         [=](const auto &box, const auto &value) {
             write_file(history_folder(box) / "history.json", with_member(records_text, value));
             write_file(history_folder(box) / "statistics.json",
                        R"({"total_words":3,"total_seconds":1,"total_sessions":1})");
         },
         history_page},
        {"legacy statistics",
         [=](const auto &box, const auto &value) {
             write_file(history_folder(box) / "history.json", records_text);
             write_file(history_folder(box) / "statistics.json",
                        with_member(R"({"total_words":3,"total_seconds":1,"total_sessions":1})", value));
         },
         history_page},
        {"sync state",
         [=](const auto &box, const auto &value) {
             commands::vocabulary_sync::SyncState state;
             state.cursor = "c7";
             fs::create_directories(sync_path(box).parent_path());
             ASSERT_TRUE(commands::vocabulary_sync::save_state(sync_path(box), state));
             write_file(sync_path(box), with_member(read_file(sync_path(box)), value));
         },
         [=](const auto &box) -> std::string {
             auto state = commands::vocabulary_sync::load_state(sync_path(box));
             if (!state) return state.error();
             return state->cursor == "c7" ? "" : "other content";
         }},
        {"credentials file",
         [=](const auto &box, const auto &value) {
             write_file(credentials_path(box),
                        with_member(sealed(*credential_store(credentials_path(box).parent_path()),
                                          platform::json::to_text(credentials)),
                                   value));
         },
         stored_credentials},
        {"credentials record",
         [=](const auto &box, const auto &value) {
             write_file(credentials_path(box), sealed(*credential_store(credentials_path(box).parent_path()),
                                                      with_member(platform::json::to_text(credentials), value)));
         },
         stored_credentials},
        {"legacy dictionary",
         [=](const auto &box, const auto &value) {
             write_file(legacy_folder(box) / "vocabulary.json", with_member(R"({"entries":[]})", value));
         },
         migrated},
        {"legacy suggestions",
         [=](const auto &box, const auto &value) {
             write_file(legacy_folder(box) / "suggestions.json", with_member(R"({"suggestions":[]})", value));
         },
         migrated},
        {"settings read by the dictionary migration",
         [=](const auto &box, const auto &value) {
             write_file(legacy_folder(box) / "config.json", with_member(R"({"dictionary":{"enabled":false}})", value));
         },
         [=](const auto &box) -> std::string {
             auto state = vocabulary::v2::migrate(legacy_folder(box) / "vocabulary.json");
             if (!state) return state.error();
             return state->preferences.corrections_enabled ? "the setting was not read" : "";
         }},
        {"dictionary database",
         [](const auto &box, const auto &value) {
             const fs::path database = box.data() / "dictionary" / "vocabulary-v2.sqlite3";
             ASSERT_TRUE(vocabulary::VocabularyV2Repository::open(database));
             const auto metadata = vocabulary_test::rows(database, "SELECT data FROM state");
             ASSERT_EQ(metadata.size(), 1u);
             vocabulary_test::execute(database, "UPDATE state SET data='" + with_member(metadata[0], value) + "'");
         },
         [](const auto &box) -> std::string {
             auto repository =
                 vocabulary::VocabularyV2Repository::open(box.data() / "dictionary" / "vocabulary-v2.sqlite3");
             if (!repository) return repository.error();
             auto snapshot = (*repository)->snapshot();
             return snapshot ? "" : snapshot.error();
         }},
    };
    // The member stands one level inside the document: nesting to the
    // depth limit leaves it one level fewer.
    const std::pair<const char *, std::string> values[] = {
        {"1e400", "1e400"},
        {"-1e999", "-1e999"},
        {"a 10,000-digit number", "9" + std::string(9'999, '1')},
        {"nesting to the depth limit",
         std::string(platform::json::max_depth - 1, '[') + std::string(platform::json::max_depth - 1, ']')},
    };

    for (const StoredFile &file : files) {
        for (const auto &[what, value] : values) {
            SCOPED_TRACE(std::string(file.name) + ", " + what);
            test_support::XdgSandbox box;
            file.plant(box, value);
            EXPECT_EQ(file.read(box), "");
        }
    }
}

}  // namespace
