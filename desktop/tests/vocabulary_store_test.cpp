// The dictionary database: schema, upgrade, refusal of newer or damaged
// files, incremental writes and the trash.

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "vocabulary/v2.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;
using vocabulary::VocabularyV2Repository;
namespace v2 = vocabulary::v2;

std::filesystem::path db_in(const std::filesystem::path& dir) { return dir / "vocabulary-v2.sqlite3"; }

TEST(VocabularyStore, FirstOpenCreatesOwnerOnlyFoldersAndTheInitialState) {
    const auto dir = scratch_dir("first-open") / "a" / "b";
    auto repository = VocabularyV2Repository::open(db_in(dir));
    ASSERT_TRUE(repository) << repository.error();
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(db_in(dir).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto snapshot = (*repository)->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->library_id, "local");
    EXPECT_EQ(snapshot->revision, 0u);
    EXPECT_TRUE(snapshot->terms.empty());
    EXPECT_EQ(snapshot->preferences, (VocabularyPreferences{true, false, true, false, false}));
    EXPECT_EQ(rows(db_in(dir), "SELECT schema_version,data FROM state"),
              std::vector<std::string>{"3|{\"revision\":0,\"preferences\":{\"correctionsEnabled\":true,"
                                       "\"syncEnabled\":false,\"learningEnabled\":true,\"recognitionHintsEnabled\":"
                                       "false,\"cloudHintsEnabled\":false},\"migration_warnings\":[]}"});
}

TEST(VocabularyStore, ReopenLoadsWhatWasWrittenInRowOrder) {
    const auto dir = scratch_dir("reopen");
    {
        auto repository = VocabularyV2Repository::open(db_in(dir));
        ASSERT_TRUE(repository);
        auto first = (*repository)->mutate(request(0, VocabularyMutation::UpsertTerm{term("Zeta")}));
        ASSERT_TRUE(first) << first.error();
        auto second = (*repository)->mutate(request(1, VocabularyMutation::UpsertTerm{term("Alpha")}));
        ASSERT_TRUE(second);
        // Re-saving the first term keeps its row, so it stays first after a restart.
        auto zeta = second->terms[0];
        zeta.priority = true;
        ASSERT_TRUE((*repository)->mutate(request(2, VocabularyMutation::UpsertTerm{zeta})));
    }
    auto reopened = VocabularyV2Repository::open(db_in(dir));
    ASSERT_TRUE(reopened) << reopened.error();
    auto snapshot = (*reopened)->snapshot();
    ASSERT_EQ(snapshot->terms.size(), 2u);
    EXPECT_EQ(snapshot->revision, 3u);
    EXPECT_EQ(snapshot->terms[0].preferred_spelling, "Zeta");
    EXPECT_TRUE(snapshot->terms[0].priority);
    EXPECT_EQ(snapshot->terms[1].preferred_spelling, "Alpha");
}

TEST(VocabularyStore, VersionTwoDatabaseIsUpgradedToRowsAndMetadata) {
    const auto dir = scratch_dir("upgrade");
    VocabularySnapshot old = v2::initial_state();
    old.library_id = "ignored";
    old.revision = 7;
    old.migration_warnings = {"kept"};
    auto t = term("Quillory");
    t.id = "3f1c2a10-0000-4000-8000-000000000001";
    t.created_at = t.updated_at = "2025-01-01T00:00:00+00:00";
    auto r = rule("quill orry", "Quillory");
    r.id = "3f1c2a10-0000-4000-8000-000000000002";
    r.term_id = t.id;
    old.terms = {t};
    old.rules = {r};
    old.profiles = {VocabularyProfile{"3f1c2a10-0000-4000-8000-000000000003", "Editors", {"code"}}};
    old.deleted_items = {VocabularyDeletedItem{"x", "term", "gone", "2025-01-01T00:00:00+00:00"}};
    // The earlier layout: one state row with the whole snapshot, and an
    // operations table without request hashes.
    execute(db_in(dir),
            "CREATE TABLE state (id INTEGER PRIMARY KEY CHECK(id=1), schema_version INTEGER NOT NULL, data TEXT NOT "
            "NULL); CREATE TABLE operations (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, created_at TEXT NOT "
            "NULL); INSERT INTO operations VALUES('op-1', 7, '2025-01-01T00:00:00+00:00'); INSERT INTO state "
            "VALUES(1, 2, '" + platform::json::to_text(old) + "');");

    auto repository = VocabularyV2Repository::open(db_in(dir));
    ASSERT_TRUE(repository) << repository.error();
    auto snapshot = (*repository)->snapshot();
    EXPECT_EQ(snapshot->revision, 7u);
    EXPECT_EQ(snapshot->library_id, "local");
    EXPECT_EQ(snapshot->terms, old.terms);
    EXPECT_EQ(snapshot->rules, old.rules);
    EXPECT_EQ(snapshot->profiles, old.profiles);
    EXPECT_TRUE(snapshot->deleted_items.empty());
    EXPECT_EQ(snapshot->migration_warnings, std::vector<std::string>{"kept"});

    EXPECT_EQ(rows(db_in(dir), "SELECT schema_version FROM state"), std::vector<std::string>{"3"});
    const auto metadata = v2::Metadata{7, old.preferences, {"kept"}};
    EXPECT_EQ(rows(db_in(dir), "SELECT data FROM state"), std::vector<std::string>{platform::json::to_text(metadata)});
    EXPECT_EQ(rows(db_in(dir), "SELECT kind,id FROM entities ORDER BY rowid"),
              (std::vector<std::string>{"term|" + t.id, "rule|" + r.id, "profile|" + old.profiles[0].id}));
    EXPECT_EQ(rows(db_in(dir), "SELECT id,request_hash FROM operations"), std::vector<std::string>{"op-1|"});
}

TEST(VocabularyStore, NewerOrDamagedDatabasesAreRefusedAndLeftUntouched) {
    struct Case {
        const char* name;
        const char* damage;
        const char* expected;
    };
    const Case cases[] = {
        {"version 4", "UPDATE state SET schema_version=4", "Dictionary version is newer than this application"},
        {"version 1", "UPDATE state SET schema_version=1", "Dictionary version is newer than this application"},
        // An earlier layout in WAL mode: refusing it must not add the missing
        // tables and column or switch the journal mode.
        {"version 4, other layout, WAL",
         "UPDATE state SET schema_version=4; DROP TABLE learning_state; DROP INDEX evidence_history; ALTER TABLE "
         "operations DROP COLUMN request_hash; PRAGMA journal_mode=WAL",
         "Dictionary version is newer than this application"},
        {"bad metadata", "UPDATE state SET data='{\"revision\":1}'", "Dictionary metadata needs recovery"},
        {"bad v2 data", "UPDATE state SET schema_version=2, data='[]'",
         "Dictionary data needs recovery; original database preserved"},
        {"unknown kind", "INSERT INTO entities VALUES('tag','t1','{}')",
         "Unsupported dictionary entity; original database preserved"},
        {"bad entity row", "INSERT INTO entities VALUES('term','t1','{}')",
         "Dictionary storage operation failed; retry or restore a backup"},
        {"bad trash row", "INSERT INTO deleted VALUES('d1','{\"kind\":\"term\"}')",
         "Dictionary storage operation failed; retry or restore a backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = scratch_dir("refused");
        {
            auto repository = VocabularyV2Repository::open(db_in(dir));
            ASSERT_TRUE(repository);
            ASSERT_TRUE((*repository)->mutate(request(0, VocabularyMutation::UpsertTerm{term("Kept")})));
        }
        execute(db_in(dir), c.damage);
        const auto dump = [&] {
            auto all = rows(db_in(dir), "SELECT 'state',schema_version,data FROM state");
            for (const auto& row : rows(db_in(dir), "SELECT kind,id,data FROM entities ORDER BY rowid")) all.push_back(row);
            for (const auto& row : rows(db_in(dir), "SELECT id,data FROM deleted ORDER BY id")) all.push_back(row);
            for (const auto& row : rows(db_in(dir), "SELECT * FROM operations")) all.push_back(row);
            return all;
        };
        const auto before = dump();
        const auto bytes = [&] {
            std::ifstream in(db_in(dir), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::string file_before = bytes();
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto refused = VocabularyV2Repository::open(db_in(dir));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), c.expected);
        }
        EXPECT_EQ(dump(), before);
        EXPECT_TRUE(bytes() == file_before) << "the refused database was rewritten";
    }
}

TEST(VocabularyStore, SymbolicLinkDatabaseIsRefused) {
    const auto dir = scratch_dir("symlink");
    std::filesystem::create_symlink(dir / "elsewhere.sqlite3", db_in(dir));
    auto refused = VocabularyV2Repository::open(db_in(dir));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Dictionary database must not be a symbolic link");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.sqlite3"));
}

TEST(VocabularyStore, PersistWritesOnlyChangedRows) {
    const auto dir = scratch_dir("incremental");
    auto repository = VocabularyV2Repository::open(db_in(dir));
    ASSERT_TRUE(repository);
    VocabularyMutation::Import import;
    import.rules = {rule("teh", "the"), rule("adn", "and"), rule("recieve", "receive")};
    auto imported = (*repository)->mutate(request(0, import));
    ASSERT_TRUE(imported) << imported.error();
    const auto before = rows(db_in(dir), "SELECT rowid,id,data FROM entities ORDER BY rowid");
    ASSERT_EQ(before.size(), 3u);

    // A counting trigger shows which rows a persist touches.
    execute(db_in(dir),
            "CREATE TABLE writes (what TEXT); CREATE TRIGGER w_ins AFTER INSERT ON entities BEGIN INSERT INTO writes "
            "VALUES('insert ' || new.id); END; CREATE TRIGGER w_upd AFTER UPDATE ON entities BEGIN INSERT INTO "
            "writes VALUES('update ' || new.id); END; CREATE TRIGGER w_del AFTER DELETE ON entities BEGIN INSERT "
            "INTO writes VALUES('delete ' || old.id); END;");
    auto reopened = VocabularyV2Repository::open(db_in(dir));
    ASSERT_TRUE(reopened);
    auto snapshot = (*reopened)->snapshot();
    ASSERT_TRUE((*reopened)->mutate(request(1, VocabularyMutation::SetPreferences{snapshot->preferences})));
    EXPECT_TRUE(rows(db_in(dir), "SELECT what FROM writes").empty());

    const std::string removed = snapshot->rules[1].id;
    ASSERT_TRUE((*reopened)->mutate(request(2, VocabularyMutation::Delete{{removed}})));
    EXPECT_EQ(rows(db_in(dir), "SELECT what FROM writes"), std::vector<std::string>{"delete " + removed});
}

TEST(VocabularyStore, OldTrashIsHiddenThenPrunedAndLabelsFallBack) {
    const auto dir = scratch_dir("trash");
    {
        auto repository = VocabularyV2Repository::open(db_in(dir));
        ASSERT_TRUE(repository);
    }
    const std::string old_time = v2::now_plus_seconds(-31 * 86'400);
    const std::string recent = v2::now_plus_seconds(-60);
    execute(db_in(dir),
            "INSERT INTO deleted VALUES('old','{\"kind\":\"term\",\"data\":{\"preferredSpelling\":\"Old\"},"
            "\"deleted_at\":\"" + old_time + "\"}'); INSERT INTO deleted VALUES('num','{\"kind\":\"rule\",\"data\":"
            "{\"original\":42},\"deleted_at\":\"" + recent + "\"}'); INSERT INTO deleted VALUES('none','{\"kind\":"
            "\"profile\",\"data\":{\"id\":\"p\"},\"deleted_at\":\"" + recent + "\"}'); INSERT INTO deleted "
            "VALUES('named','{\"kind\":\"profile\",\"data\":{\"name\":\"Mail\"},\"deleted_at\":\"" + recent + "\"}');");
    auto repository = VocabularyV2Repository::open(db_in(dir));
    ASSERT_TRUE(repository) << repository.error();
    auto snapshot = (*repository)->snapshot();
    std::map<std::string, std::string> labels;
    for (const auto& item : snapshot->deleted_items) labels[item.id] = item.label;
    EXPECT_EQ(labels, (std::map<std::string, std::string>{
                          {"num", "Deleted item"}, {"none", "Deleted item"}, {"named", "Mail"}}));
    EXPECT_EQ(rows(db_in(dir), "SELECT count(*) FROM deleted WHERE id='old'"), std::vector<std::string>{"1"});
    ASSERT_TRUE((*repository)->mutate(request(0, VocabularyMutation::UpsertTerm{term("Next")})));
    EXPECT_EQ(rows(db_in(dir), "SELECT count(*) FROM deleted WHERE id='old'"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows(db_in(dir), "SELECT count(*) FROM deleted"), std::vector<std::string>{"3"});
}

TEST(VocabularyStore, PruneKeepsTheNewestTwentyThousandTiesById) {
    v2::Trash trash;
    const std::string stamp = v2::now_plus_seconds(-60);
    for (int i = 0; i < 20'001; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "id-%05d", i);
        trash[id] = v2::Deleted{"term", nullptr, stamp};
    }
    v2::prune_deleted(trash);
    EXPECT_EQ(trash.size(), 20'000u);
    EXPECT_FALSE(trash.contains("id-00000"));
    EXPECT_TRUE(trash.contains("id-00001"));
}

// Earlier versions accepted an entry under the id of one of another kind;
// the sync then sent only one of them.
TEST(VocabularyStore, EntriesSharingAnIdGetIdsOfTheirOwnAtOpenAndWhatNamesThemFollows) {
    const auto dir = scratch_dir("shared-ids");
    std::string word, deleted_word, profile;
    std::uint64_t revision = 0;
    {
        auto repository = VocabularyV2Repository::open(db_in(dir)).value();
        profile = v2::uuid();
        auto profiled = rule("edtor", "editor");
        profiled.scope.profile_id = profile;
        auto saved = repository->mutate(request(0, VocabularyMutation::UpsertProfile{{profile, "Editors", {"code"}}}));
        ASSERT_TRUE(saved) << saved.error();
        saved = repository->mutate(request(saved->revision, VocabularyMutation::UpsertRule{profiled}));
        ASSERT_TRUE(saved) << saved.error();
        saved = repository->mutate(request(saved->revision, VocabularyMutation::SaveWord{term("Tandrel"), {"tan drel"}}));
        ASSERT_TRUE(saved) << saved.error();
        word = saved->terms.back().id;
        saved = repository->mutate(request(saved->revision, VocabularyMutation::SaveWord{term("Kestrin"), {"kes trin"}}));
        ASSERT_TRUE(saved) << saved.error();
        deleted_word = saved->terms.back().id;
        saved = repository->mutate(request(saved->revision, VocabularyMutation::Delete{{deleted_word}}));
        ASSERT_TRUE(saved) << saved.error();
        revision = saved->revision;
    }
    // What the earlier version wrote for an upsert under those ids.
    const auto row = [](const char* kind, const auto& entity) {
        return std::string("INSERT INTO entities(kind,id,data) VALUES('") + kind + "','" + entity.id + "','" +
               platform::json::to_text(entity) + "');";
    };
    auto under_word = rule("teh", "the");
    under_word.id = word;
    auto under_profile = term("Velbrook");
    under_profile.id = profile;
    auto under_deleted = rule("adn", "and");
    under_deleted.id = deleted_word;
    execute(db_in(dir), row("rule", under_word) + row("term", under_profile) + row("rule", under_deleted));

    const auto by_text = [](const VocabularySnapshot& s, std::string_view text) {
        for (const auto& r : s.rules)
            if (r.original == text) return r;
        ADD_FAILURE() << "no rule " << text;
        return VocabularyRule{};
    };
    const auto spelled = [](const VocabularySnapshot& s, std::string_view text) {
        for (const auto& t : s.terms)
            if (t.preferred_spelling == text) return t;
        ADD_FAILURE() << "no word " << text;
        return VocabularyTerm{};
    };
    VocabularySnapshot repaired;
    {
        auto repository = VocabularyV2Repository::open(db_in(dir));
        ASSERT_TRUE(repository) << repository.error();
        repaired = (*repository)->snapshot().value();
    }
    EXPECT_EQ(repaired.revision, revision + 1);
    // A rule keeps the id over a word, a profile over a word; the word moves
    // and its corrections go with it, while what names the profile stays.
    EXPECT_EQ(by_text(repaired, "teh").id, word);
    const std::string moved_word = spelled(repaired, "Tandrel").id;
    EXPECT_NE(moved_word, word);
    EXPECT_EQ(by_text(repaired, "tan drel").term_id, moved_word);
    EXPECT_EQ(repaired.profiles.at(0).id, profile);
    EXPECT_NE(spelled(repaired, "Velbrook").id, profile);
    EXPECT_EQ(by_text(repaired, "edtor").scope.profile_id, profile);
    // A live rule keeps the id over a deleted word, which keeps its place in
    // the trash with a new one.
    EXPECT_EQ(by_text(repaired, "adn").id, deleted_word);
    ASSERT_EQ(repaired.deleted_items.size(), 2u);
    std::string moved_deleted;
    for (const auto& item : repaired.deleted_items)
        if (item.kind == "term") moved_deleted = item.id;
    EXPECT_NE(moved_deleted, deleted_word);
    std::set<std::string> ids;
    for (const auto& t : repaired.terms) ids.insert(t.id);
    for (const auto& r : repaired.rules) ids.insert(r.id);
    for (const auto& p : repaired.profiles) ids.insert(p.id);
    for (const auto& d : repaired.deleted_items) ids.insert(d.id);
    EXPECT_EQ(ids.size(), repaired.terms.size() + repaired.rules.size() + repaired.profiles.size() +
                              repaired.deleted_items.size());

    // Written once: the next start finds nothing to repair.
    auto repository = VocabularyV2Repository::open(db_in(dir)).value();
    const auto reopened = repository->snapshot().value();
    EXPECT_EQ(reopened.revision, repaired.revision);
    EXPECT_EQ(reopened.terms, repaired.terms);
    EXPECT_EQ(reopened.rules, repaired.rules);
    EXPECT_EQ(reopened.deleted_items, repaired.deleted_items);
    // Restoring the deleted word brings back its correction, linked to it.
    const auto restored =
        repository->mutate(request(reopened.revision, VocabularyMutation::Restore{{moved_deleted}}));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(spelled(*restored, "Kestrin").id, moved_deleted);
    EXPECT_EQ(by_text(*restored, "kes trin").term_id, moved_deleted);
}

TEST(VocabularyStore, LibraryIdIsAHexFolderNameOrLocal) {
    const auto root = scratch_dir("library-id");
    const std::string upper(64, 'A');
    const std::string short_name(63, 'a');
    auto hex = VocabularyV2Repository::open(db_in(root / upper));
    auto local = VocabularyV2Repository::open(db_in(root / short_name));
    ASSERT_TRUE(hex);
    ASSERT_TRUE(local);
    EXPECT_EQ((*hex)->library_id(), upper);
    EXPECT_EQ((*hex)->snapshot()->library_id, upper);
    EXPECT_EQ((*local)->library_id(), "local");
}

TEST(VocabularyStore, TimesAndIdentifiersHaveTheirFormats) {
    const std::string stamp = v2::now();
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    const std::size_t dot = stamp.find('.');
    const std::size_t digits = dot == std::string::npos ? 0 : stamp.size() - 6 - dot - 1;
    EXPECT_TRUE(digits == 0 || digits == 3 || digits == 6 || digits == 9) << stamp;
    const std::string id = v2::uuid();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(v2::validate_id(id));
}

}  // namespace
