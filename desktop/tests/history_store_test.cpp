// The history store on real files: appending, paging and search, statistics
// and day streaks, migration of the legacy files, refusal of damaged files,
// and deletion with its marker and leftover copies.
#include "history_fixture.h"

#include <functional>

#include <nlohmann/json.hpp>

namespace history_test {
namespace {

using storage::history::HistoryDocument;

// Reads the state file directly, past the repository, so a test sees what was stored and not what
// an operation reports. EXPECT is used because ASSERT cannot return from a function with a result;
// after a failure the caller gets an empty document to compare instead of dereferencing an error.
HistoryDocument stored_document(const fs::path &folder) {
    auto read = platform::json::from_text<HistoryDocument>(read_text(folder / "history-state.v1.json"));
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(HistoryDocument{});
}

TEST_F(HistoryTest, OpensTheQuilloryFolderOfTheDataDirectoryAndStartsEmpty) {
    auto app = HistoryRepository::app();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->folder(), root_ / "quillory");
    // Opening a repository touches nothing on disk. The folder and its files appear with the first
    // operation, here page(), even though that only reads.
    EXPECT_FALSE(fs::exists(app->folder()));

    auto page = repo().page(0, 50, "");
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->total, 0u);
    // Compared as exact text, so a changed member order, a dropped null or added white space in
    // the stored format shows up here.
    EXPECT_EQ(read_text(folder() / "history-state.v1.json"),
              R"({"version":1,"revision":0,"stats":{"total_words":0,"total_seconds":0,"total_sessions":0,)"
              R"("first_used":null,"last_used":null},"records":[],"completed_operations":[],"active_days":[]})");
    // An empty start also leaves the migration marker, although there was no legacy file to read.
    EXPECT_EQ(read_text(folder() / "history-migrated.v1.json"), R"({"version":1})");
    // The folder is open to its owner only (mode 0700), whatever else the test environment grants.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A store already holding 500 records appended as "id-0" … "id-499".
void write_full_store(const fs::path &folder) {
    // Writes the state by hand instead of making 500 appends. Words, seconds and active days keep
    // their defaults, so only the sessions and the revision carry a count.
    HistoryDocument document;
    document.revision = 500;
    document.stats.total_sessions = 500;
    // Counts down because the store keeps the newest first: "id-499" ends up at the front and
    // "id-0" at the back, in the records and the completed operations alike.
    for (int i = 499; i >= 0; --i) {
        std::string id = "id-" + std::to_string(i);
        document.records.push_back(make_record(id, "text", "2025-03-14T10:00:00+00:00"));
        document.completed_operations.push_back(id);
    }
    write_text(folder / "history-state.v1.json", platform::json::to_text(document));
}

// Both lists are cut to 500 at the old end: "id-500" enters at the front, "id-0" falls off and
// "id-1" becomes the last. The revision and the session total are not tied to the list length and
// go on to 501.
TEST_F(HistoryTest, The501stAppendKeepsTheNewest500) {
    write_full_store(folder());
    auto history = repo();
    auto added = history.append(make_record("id-500", "text", "2025-03-14T10:00:00+00:00"), true);
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_TRUE(*added);
    auto document = stored_document(folder());
    ASSERT_EQ(document.records.size(), 500u);
    ASSERT_EQ(document.completed_operations.size(), 500u);
    EXPECT_EQ(document.records.front().id, "id-500");
    EXPECT_EQ(document.records.back().id, "id-1");
    EXPECT_EQ(document.completed_operations.front(), "id-500");
    EXPECT_EQ(document.completed_operations.back(), "id-1");
    EXPECT_EQ(document.revision, 501u);
    EXPECT_EQ(document.stats.total_sessions, 501u);
}

// A refused duplicate is not an error: append() returns a value, and that value is false. Hence
// the two checks, has_value() for the operation and the dereference for its answer. The id stays
// among the completed operations after its record is deleted, so a late repeat of the same
// dictation cannot bring the text back.
TEST_F(HistoryTest, ADuplicateIdIsRefusedAlsoAfterItsDeletion) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("a", "first", "2025-03-14T10:00:00+00:00"), true));
    // Comparing the whole file also catches a refusal that keeps the records but bumps the
    // revision.
    std::string before = read_text(folder() / "history-state.v1.json");

    auto again = history.append(make_record("a", "other", "2025-03-14T11:00:00+00:00"), true);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    EXPECT_EQ(read_text(folder() / "history-state.v1.json"), before);

    ASSERT_TRUE(history.remove(std::string("a")).has_value());
    auto after_delete = history.append(make_record("a", "first", "2025-03-14T10:00:00+00:00"), true);
    ASSERT_TRUE(after_delete.has_value());
    EXPECT_FALSE(*after_delete);
    EXPECT_EQ(history.page(0, 10, "")->total, 0u);
}

// The flag false keeps a record out of the totals and the active days, but it is still a change of
// the store: the revision goes to 1 and the page shows it. The record's day is the clock's today,
// so a streak of 0 proves that no day was added.
TEST_F(HistoryTest, AnUncountedRecordIsStoredWithoutTouchingTheStatistics) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("a", "one two", "2025-03-14T10:00:00+00:00", 2, 4), false));
    auto stats = history.statistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->revision, 1u);
    EXPECT_EQ(stats->stats, storage::history::UsageStats{});
    EXPECT_EQ(stats->streak, 0u);
    EXPECT_TRUE(stored_document(folder()).active_days.empty());
    EXPECT_EQ(history.page(0, 10, "")->total, 1u);
}

// The limit is raised to at least one, and next_offset is the offset plus the records returned as
// long as some remain. With 51 records, offset 0 and limit 50 the next offset is 50; from offset
// 40 only 11 are left, so there is none. An offset at or past the end gives an empty page with the
// true total, not an error.
TEST_F(HistoryTest, PagesClampTheirLimitAndPointToTheNextOffset) {
    struct Case {
        int records;
        std::uint64_t offset, limit;
        std::size_t returned;
        std::optional<std::uint64_t> next;
    };
    const Case cases[] = {
        {3, 0, 0, 1, 1},        // limit 0 means one record
        {50, 0, 50, 50, {}},    // exactly one full page
        {51, 0, 50, 50, 50},
        {51, 51, 10, 0, {}},    // offset at the end
        {51, 80, 10, 0, {}},    // offset beyond the end
        {51, 40, 1000, 11, {}},
    };
    for (const auto &c : cases) {
        // Every case needs an empty store, since the revision is expected to equal the number of
        // its own appends.
        fs::remove_all(folder());
        auto history = repo();
        for (int i = 0; i < c.records; ++i) {
            ASSERT_TRUE(*history.append(make_record(std::to_string(i), "t", "2025-03-14T10:00:00+00:00"), true));
        }
        auto page = history.page(c.offset, c.limit, "");
        ASSERT_TRUE(page.has_value());
        SCOPED_TRACE(testing::Message() << c.records << " records, offset " << c.offset << " limit " << c.limit);
        EXPECT_EQ(page->records.size(), c.returned);
        EXPECT_EQ(page->total, static_cast<std::uint64_t>(c.records));
        EXPECT_EQ(page->next_offset, c.next);
        EXPECT_EQ(page->revision, static_cast<std::uint64_t>(c.records));
        if (c.returned > 0) {
            // Ids count up while pages run newest first, so the record at an offset is records - 1
            // - offset: with 51 records and offset 40 the page opens with "10".
            EXPECT_EQ(page->records.front().id, std::to_string(c.records - 1 - static_cast<int>(c.offset)));
        }
    }
}

// Of 501 records appended the store holds 500, so a limit of 1000 returns them all and leaves no
// next offset.
TEST_F(HistoryTest, ALimitAbove500GivesAtMost500) {
    write_full_store(folder());
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("id-500", "t", "2025-03-14T10:00:00+00:00"), true));
    auto page = history.page(0, 1000, "");
    EXPECT_EQ(page->records.size(), 500u);
    EXPECT_EQ(page->total, 500u);
    EXPECT_EQ(page->next_offset, std::nullopt);
}

// Matching needs full case folding, not lower-casing: "ß" and "SS" have to meet, and a sigma has
// to match wherever it stands in a word. A record is found by its original text as well as by its
// correction, so "TEH" still finds the dictation corrected to "the". Hits come newest first.
TEST_F(HistoryTest, SearchFoldsCaseAndLooksAtTextAndCorrectionOnly) {
    auto history = repo();
    auto school = make_record("school", "the école opens", "2025-03-14T10:00:00+00:00");
    auto corrected = make_record("corrected", "teh cat", "2025-03-14T10:01:00+00:00");
    corrected.corrected_text = "the Straße cat";
    auto raw = make_record("raw", "polished text", "2025-03-14T10:02:00+00:00");
    // The word stands in raw_text only. That "ÉCOLE" finds just "school" shows that the raw text
    // is not searched.
    raw.raw_text = "ÉCOLE raw";
    auto greek = make_record("greek", "ΟΔΟΣΑ", "2025-03-14T10:03:00+00:00");
    for (auto record : {school, corrected, raw, greek}) {
        ASSERT_TRUE(*history.append(record, true));
    }
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"ÉCOLE", {"school"}},
        {"STRASSE", {"corrected"}},
        {"STRAßE", {"corrected"}},
        {"TEH", {"corrected"}},
        {"ΟΔΟΣ", {"greek"}},  // lower-cased alone, its last sigma would be final
        {"", {"greek", "raw", "corrected", "school"}},
        {" CAT", {"corrected"}},  // no trimming
    };
    for (const auto &c : cases) {
        auto page = history.page(0, 50, c.query);
        ASSERT_TRUE(page.has_value());
        std::vector<std::string> ids;
        for (const auto &record : page->records) {
            ids.push_back(record.id);
        }
        EXPECT_EQ(ids, c.ids) << c.query;
        // The total counts the matches, not the whole history, so a caller can page through a
        // search result.
        EXPECT_EQ(page->total, c.ids.size()) << c.query;
    }
}

TEST_F(HistoryTest, StatisticsCountLocalDaysAcrossMidnight) {
    auto history = repo();
    // 23:30 UTC on the 13th is 00:30 on the 14th in Berlin.
    ASSERT_TRUE(*history.append(make_record("a", "one two", "2025-03-13T23:30:00+00:00", 2, 5), true));
    // One half second before midnight in Berlin, where it is 23:59:59.5 on the 12th; rounding the
    // fraction up would move it to the 13th.
    ASSERT_TRUE(*history.append(make_record("b", "three", "2025-03-12T22:59:59.5+00:00", 1, 7), true));
    // A timestamp that does not parse is stored and counted all the same; it just adds no active
    // day.
    ASSERT_TRUE(*history.append(make_record("c", "four", "not a time", 1, 1), true));
    auto document = stored_document(folder());
    // The days are sorted by date, not by append: "a" came first but its 14th stands after the
    // 12th.
    EXPECT_EQ(document.active_days, (std::vector<std::string>{"2025-03-12", "2025-03-14"}));
    EXPECT_EQ(document.stats.total_words, 4u);
    EXPECT_EQ(document.stats.total_seconds, 13u);
    EXPECT_EQ(document.stats.total_sessions, 3u);
    // First and last used follow the order of appending, and the timestamps are copied as text.
    // "b" is earlier than "a" by its time, yet "a" stays the first, and the unparsable one becomes
    // the last.
    EXPECT_EQ(document.stats.first_used, "2025-03-13T23:30:00+00:00");
    EXPECT_EQ(document.stats.last_used, "not a time");

    struct Case {
        const char *now;
        std::uint64_t streak;
    };
    // The active days are the 12th and the 14th, so no run is longer than one. A day later than
    // today does not count: one second before midnight on the 13th the streak of 1 comes from the
    // 12th, and one second later it comes from the 14th.
    const Case cases[] = {
        {"2025-03-13T23:00:00+00:00", 1},  // midnight in Berlin: the 14th is today
        {"2025-03-13T22:59:59+00:00", 1},  // still the 13th: yesterday, the 12th, keeps the run
        {"2025-03-14T22:59:59+00:00", 1},
        {"2025-03-15T12:00:00+00:00", 1},  // yesterday counts until today ends
        {"2025-03-15T23:00:00+00:00", 0},  // the 16th in Berlin
    };
    for (const auto &c : cases) {
        // The same repository is asked again under each time, so the streak has to be worked out
        // on every call; the revision stays at 3 because asking changes nothing.
        clock_.set(c.now);
        auto stats = history.statistics();
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->streak, c.streak) << c.now;
        EXPECT_EQ(stats->revision, 3u);
    }
    // Past the end of the nanosecond clock (2262) a timestamp still names its own day.
    ASSERT_TRUE(*history.append(make_record("d", "five", "2300-01-01T00:00:00Z", 1, 1), true));
    EXPECT_EQ(stored_document(folder()).active_days,
              (std::vector<std::string>{"2025-03-12", "2025-03-14", "2300-01-01"}));
}

// The streak is the run of consecutive days that ends today or, if today has none yet, yesterday.
// The 12th and 13th give 2; the 12th and 14th give 1 because of the gap; the 12th alone gives 0.
// February 28 and March 1 are neighbours in 2025, but that run ended too long ago to count.
TEST_F(HistoryTest, StreaksFollowConsecutiveActiveDays) {
    struct Case {
        std::vector<std::string> days;
        std::uint64_t streak;
    };
    // Today is 2025-03-14 in Berlin.
    const Case cases[] = {
        {{"2025-03-14"}, 1},
        {{"2025-03-12", "2025-03-13"}, 2},
        {{"2025-03-12", "2025-03-14"}, 1},
        {{"2025-03-12"}, 0},
        {{"2025-02-27", "2025-02-28", "2025-03-01", "2025-03-13", "2025-03-14"}, 2},
        {{"2025-02-28", "2025-03-01"}, 0},
    };
    for (const auto &c : cases) {
        // Only the active days are filled in: the streak comes from them alone, so it does not
        // need the records, which may have been cut or deleted.
        HistoryDocument document;
        document.active_days = c.days;
        write_text(folder() / "history-state.v1.json", platform::json::to_text(document));
        auto stats = repo().statistics();
        ASSERT_TRUE(stats.has_value()) << stats.error();
        EXPECT_EQ(stats->streak, c.streak) << testing::PrintToString(c.days);
    }
}

// A local day that has no four-digit year (a UTC time of 9999-12-31 east
// of UTC, of 0000-01-01 west of it) adds no active day, as a time that does
// not parse, so the store never writes a day it would refuse to read.
// Around a zone's midnight, its clock changes and a date it skipped, each
// dictation lands on the day it fell on. Appended or migrated, every file
// the store wrote reads again.
TEST_F(HistoryTest, EveryLocalDayTheStoreWritesItReadsBack) {
    struct Case {
        const char *timestamp;
        const char *day;  // none: no active day
    };
    struct Zone {
        const char *name;
        std::vector<Case> cases;
    };
    // The times sit on either side of a local midnight. In Kiritimati 9999-12-31T10:00:00Z is
    // already the first moment of the year 10000 and gives no day, while one second earlier is
    // still 23:59:59 on the 31st. Etc/GMT+12 lies behind UTC despite its plus sign, so there the
    // lower end is the one that falls out. The UTC rows show that the offset in the timestamp is
    // applied before the year is judged. In Berlin, March 30 runs from 23:00Z to 22:00Z and
    // October 26 from 22:00Z to 23:00Z.
    const Zone zones[] = {
        {"Pacific/Kiritimati",  // +14 since it skipped 1994-12-31
         {{"9999-12-31T23:00:00Z", nullptr},
          {"9999-12-31T10:00:00Z", nullptr},
          {"9999-12-31T09:59:59Z", "9999-12-31"},
          {"9999-12-31T23:59:59+14:00", "9999-12-31"},
          {"1994-12-31T09:59:59Z", "1994-12-30"},
          {"1994-12-31T10:00:00Z", "1995-01-01"}}},
        {"Etc/GMT+12",  // -12
         {{"0000-01-01T00:00:00Z", nullptr},
          {"0000-01-01T11:59:59.999Z", nullptr},
          {"0000-01-01T12:00:00Z", "0000-01-01"},
          {"9999-12-31T23:59:59Z", "9999-12-31"}}},
        {"Europe/Berlin",
         {{"9999-12-31T23:30:00Z", nullptr},
          {"9999-12-31T22:59:59Z", "9999-12-31"},
          {"0000-01-01T00:00:00Z", "0000-01-01"},
          {"2025-03-29T22:59:59Z", "2025-03-29"},  // the last second of winter time's day
          {"2025-03-29T23:00:00Z", "2025-03-30"},
          {"2025-03-30T21:59:59Z", "2025-03-30"},  // the 23-hour day ends
          {"2025-03-30T22:00:00Z", "2025-03-31"},
          {"2025-10-25T21:59:59Z", "2025-10-25"},
          {"2025-10-25T22:00:00Z", "2025-10-26"},  // the 25-hour day
          {"2025-10-26T22:59:59Z", "2025-10-26"},
          {"2025-10-26T23:00:00Z", "2025-10-27"}}},
        {"UTC",
         {{"0000-01-01T00:00:00+14:00", nullptr},
          {"9999-12-31T23:59:59-12:00", nullptr},
          {"9999-12-31T23:59:59Z", "9999-12-31"},
          {"0000-01-01T00:00:00Z", "0000-01-01"}}},
    };
    for (const auto &zone : zones) {
        SCOPED_TRACE(zone.name);
        // The zone is process-wide, so it has to be in force before the first local day of this
        // round is worked out. SetUp() sets Berlin again for the next test.
        setenv("TZ", zone.name, 1);
        tzset();
        std::vector<std::string> expected;
        nlohmann::json legacy = nlohmann::json::array();
        // The same timestamps enter the store twice, once by append() and once through a legacy
        // file, and both ways have to end with the same active days.
        HistoryRepository appended(root_ / "appended" / zone.name, clock_, forgetter_);
        for (std::size_t i = 0; i < zone.cases.size(); ++i) {
            const auto &c = zone.cases[i];
            const std::string id = "r" + std::to_string(i);
            EXPECT_EQ(storage::history::local_day(c.timestamp),
                      c.day ? std::optional<std::string>(c.day) : std::nullopt)
                << c.timestamp;
            if (c.day) {
                expected.push_back(c.day);
            }
            // A dictation without a usable day is still accepted; only its active day is left out.
            auto stored = appended.append(make_record(id, "t", c.timestamp), true);
            ASSERT_TRUE(stored.has_value()) << c.timestamp << ": " << stored.error();
            // A later dictation and the statistics still read the file.
            auto reread = HistoryRepository(appended.folder(), clock_, forgetter_).statistics();
            ASSERT_TRUE(reread.has_value()) << c.timestamp << ": " << reread.error();
            legacy.push_back({{"id", id}, {"text", "t"}, {"word_count", 1}, {"duration_seconds", 1},
                              {"timestamp", c.timestamp}});
        }
        // The store keeps each day once and in order, so the expectation is brought to that form.
        // Kiritimati's four dated cases name 9999-12-31 twice and shrink to 1994-12-30, 1995-01-01
        // and 9999-12-31. Sorting as text is sorting by date only because every year has four
        // digits.
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(stored_document(appended.folder()).active_days, expected);

        HistoryRepository migrated(root_ / "migrated" / zone.name, clock_, forgetter_);
        // Written after the repository was built but before its first operation: the migration
        // belongs to the operation, not to the constructor, so the file is still found.
        write_text(migrated.folder() / "history.json", nlohmann::json{{"records", legacy}}.dump());
        // This read runs the migration and writes the state file that the next line opens.
        auto first = migrated.statistics();
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ(stored_document(migrated.folder()).active_days, expected);
        ASSERT_TRUE(migrated.append(make_record("later", "t", "2025-03-14T12:00:00Z"), true).has_value());
        auto page = HistoryRepository(migrated.folder(), clock_, forgetter_).page(0, 50, "");
        ASSERT_TRUE(page.has_value()) << page.error();
        // One more than the cases for "later"; the records that gave no active day are all still
        // there.
        EXPECT_EQ(page->total, zone.cases.size() + 1);
    }
}

// Earlier builds stored the local day of any dictation, so one stamped
// near the ends of the years 0000 to 9999 left a day with another year
// ("10000-01-02", "-001-12-30" with offsets up to 24:59) and then refused
// their own file. Every date outside those years loads again without the
// day, which no streak can reach; statistics, the page and a later
// dictation all work.
TEST_F(HistoryTest, ADayOutsideFourDigitYearsIsDroppedAndNoLongerBlocksTheHistory) {
    // These are real dates with a year outside 0000 to 9999; "10000-02-29" and "-400-02-29" exist
    // because both are leap years. A day that exists in no year, such as "10000-02-30", is refused
    // as damage in the test of damaged files.
    const char *days[] = {
        "10000-01-01", "10000-01-02", "-001-12-31", "-001-12-30",
        // Not what a build could write, but dates outside the years all the same.
        "10000-02-29", "-400-02-29", "-2025-03-14", "+10000-01-01", "012345-06-07",
        "123456789012345678901234567890-12-31",
    };
    for (const char *day : days) {
        SCOPED_TRACE(day);
        fs::remove_all(folder());
        // Written as text, because the odd day has to reach the reader exactly as it stands. It
        // follows the valid 2025-03-14, which must survive its removal.
        write_text(folder() / "history-state.v1.json",
                   std::string(R"({"version":1,"revision":4,"stats":{"total_words":3,"total_seconds":3,)"
                               R"("total_sessions":3,"first_used":null,"last_used":null},"records":[)") +
                       platform::json::to_text(make_record("old", "t", "2025-03-14T10:00:00+00:00")) +
                       R"(],"completed_operations":["old"],"active_days":["2025-03-14",")" + day + R"("]})");
        auto stats = repo().statistics();
        ASSERT_TRUE(stats.has_value()) << stats.error();
        EXPECT_EQ(stats->streak, 1u);
        auto page = repo().page(0, 10, "");
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_EQ(page->total, 1u);
        // Lands on the day before the one already stored, which turns the streak of 1 into 2 and
        // makes the store write its list of days again, now without the odd one.
        auto appended = repo().append(make_record("a", "t", "2025-03-13T12:00:00Z"), true);
        ASSERT_TRUE(appended.has_value()) << appended.error();
        EXPECT_EQ(stored_document(folder()).active_days, (std::vector<std::string>{"2025-03-13", "2025-03-14"}));
        EXPECT_EQ(repo().statistics()->streak, 2u);
    }
}

// A member the reader does not know is skipped whatever it holds, in the
// state, its statistics and records, the deletion marker and the legacy
// files; a retained copy keeps it, as it came, when a deletion rewrites it.
TEST_F(HistoryTest, UnknownMembersAreIgnoredWhateverTheyHold) {
    // Nesting that takes a member at `depth` (the document itself is 1) to
    // the depth limit.
    const auto to_the_limit = [](std::size_t depth) {
        // A member of the document itself (depth 1) may hold max_depth - 1 nested arrays, one of a
        // record (depth 3) only max_depth - 3. One level more would be refused for its depth,
        // which is not what is tested here.
        const std::size_t levels = platform::json::max_depth - depth;
        return std::string(levels, '[') + std::string(levels, ']');
    };
    struct Value {
        const char *what;
        // Takes the depth of the place it is put in, because the nested value has to be sized to
        // it; the plain numbers ignore it.
        std::function<std::string(std::size_t depth)> at;
    };
    const Value values[] = {
        {"1e400", [](std::size_t) { return std::string("1e400"); }},
        {"-1e999", [](std::size_t) { return std::string("-1e999"); }},
        {"a 10,000-digit number", [](std::size_t) { return "-" + std::string(10'000, '7'); }},
        {"nesting to the depth limit", to_the_limit},
    };
    const std::string stats = R"({"total_words":4,"total_seconds":6,"total_sessions":2})";
    const auto record = [](const char *id) {
        return platform::json::to_text(make_record(id, std::string("text ") + id, "2025-03-14T10:00:00+00:00"));
    };
    // `object` with the member "extra": `value` in front.
    const auto with_extra = [](const std::string &object, const std::string &value) {
        // Cuts the opening brace off and puts a new one in front: {"a":1} becomes
        // {"extra":X,"a":1}. The object needs at least one member, or the comma would be left
        // hanging.
        return R"({"extra":)" + value + "," + object.substr(1);
    };
    for (const auto &value : values) {
        SCOPED_TRACE(value.what);
        fs::remove_all(folder());
        const std::string state =
            R"({"version":1,"revision":2,"stats":)" + with_extra(stats, value.at(2)) + R"(,"records":[)" +
            with_extra(record("b"), value.at(3)) + "," + record("a") +
            R"(],"completed_operations":["b","a"],"active_days":["2025-03-14"]})";
        write_text(folder() / "history-state.v1.json", with_extra(state, value.at(1)));
        // The marker names an id that is not in the state, so completing it removes no record and
        // the total stays 2. What counts is that the marker is understood in spite of its extra
        // member.
        write_text(folder() / "history-deletion.v1.json", with_extra(R"({"version":1,"id":"c"})", value.at(1)));
        write_text(folder() / "history.bak",
                   with_extra(R"({"records":[{"id":"b","text":"secret"},)" +
                                  with_extra(R"({"text":"keep","id":"a"})", value.at(3)) + "]}",
                              value.at(1)));

        auto page = repo().page(0, 10, "");
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_EQ(page->total, 2u);
        EXPECT_FALSE(fs::exists(folder() / "history-deletion.v1.json"));
        auto statistics = repo().statistics();
        ASSERT_TRUE(statistics.has_value()) << statistics.error();
        EXPECT_EQ(statistics->stats.total_words, 4u);
        ASSERT_TRUE(repo().append(make_record("c", "t", "2025-03-14T11:00:00+00:00"), true).has_value());

        ASSERT_TRUE(repo().remove(std::string("b")).has_value());
        // The record "b" is gone, while the unknown values stand unchanged to the digit: 1e400,
        // which no double holds, is written back as it was read. The members are now sorted by
        // name, which is why "id" comes before "text".
        EXPECT_EQ(read_text(folder() / "history.bak"), R"({"extra":)" + value.at(1) + R"(,"records":[{"extra":)" +
                                                           value.at(3) + R"(,"id":"a","text":"keep"}]})");

        // Before migration: the legacy history and statistics.
        fs::remove_all(folder());
        // With the folder emptied, neither a state nor a migration marker is left, so the next
        // operation reads the legacy files.
        write_text(folder() / "history.json",
                   with_extra(R"({"records":[)" + with_extra(record("a"), value.at(3)) + "]}", value.at(1)));
        write_text(folder() / "statistics.json", with_extra(stats, value.at(1)));
        auto migrated = repo().statistics();
        ASSERT_TRUE(migrated.has_value()) << migrated.error();
        // The 4 words come from statistics.json; the one record has only 2, so a total rebuilt
        // from the records would fail here.
        EXPECT_EQ(migrated->stats.total_words, 4u);
        EXPECT_EQ(repo().page(0, 10, "")->total, 1u);
    }
}

TEST_F(HistoryTest, LegacyFilesAreMigratedOnceAndLeftAsTheyWere) {
    // More records than the store keeps, so the test can tell what is taken from all 600 and what
    // from the 500 that remain.
    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < 600; ++i) {
        // One record a day, newest first, starting on 2025-03-14.
        std::time_t day = 1741953600 - static_cast<std::time_t>(i) * 86400;
        // The start is noon UTC, which falls on the same date in Berlin in summer and winter time,
        // so each record gives a day of its own.
        std::tm tm{};
        gmtime_r(&day, &tm);
        char stamp[40];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        records.push_back({{"id", "legacy-" + std::to_string(i)}, {"text", "old"}, {"word_count", 1},
                           {"duration_seconds", 1}, {"timestamp", stamp}});
    }
    std::string legacy = nlohmann::json{{"records", records}, {"extra", true}}.dump();
    std::string statistics =
        R"({"total_words":900,"total_seconds":1200,"total_sessions":600,"first_used":"2023-07-23T12:00:00Z"})";
    write_text(folder() / "history.json", legacy);
    write_text(folder() / "statistics.json", statistics);

    // The first operation migrates. The totals are taken from statistics.json (900 words, though
    // the records add up to 600), a member missing there stays empty, and the revision starts at 0
    // because a migration is not counted as a change.
    auto stats = repo().statistics();
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(stats->revision, 0u);
    EXPECT_EQ(stats->stats.total_words, 900u);
    EXPECT_EQ(stats->stats.last_used, std::nullopt);
    EXPECT_EQ(stats->streak, 600u);

    auto document = stored_document(folder());
    ASSERT_EQ(document.records.size(), 500u);
    EXPECT_EQ(document.records.back().id, "legacy-499");
    ASSERT_EQ(document.completed_operations.size(), 500u);
    EXPECT_EQ(document.completed_operations[499], "legacy-499");
    // The days are collected before the records are cut to 500. Taken afterwards they would number
    // 500, and the streak above would drop from 600 to 500.
    EXPECT_EQ(document.active_days.size(), 600u);
    EXPECT_EQ(document.records.front().raw_text, std::nullopt);
    // Byte for byte the same: the migration only reads the legacy files, including the 100 records
    // it did not take over and the unknown member.
    EXPECT_EQ(read_text(folder() / "history.json"), legacy);
    EXPECT_EQ(read_text(folder() / "statistics.json"), statistics);
    EXPECT_TRUE(fs::exists(folder() / "history-migrated.v1.json"));

    // Once migrated, a lost state file is never rebuilt from the legacy files.
    fs::remove(folder() / "history-state.v1.json");
    // The migration marker decides this: although history.json still holds all 600 records, the
    // missing state is reported as an error instead of being built again.
    auto lost = repo().page(0, 10, "");
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(),
              "Current history storage is missing; legacy recovery is disabled to preserve previous deletions");
}

// A read takes the backup's content, revision included, and leaves the backup in place. Only the
// next write, which puts its own state file down, removes it; until then the backup may be the
// sole copy of the history.
TEST_F(HistoryTest, AStateBackupStandsInForAMissingStateFile) {
    HistoryDocument document;
    document.revision = 7;
    document.records.push_back(make_record("kept", "from backup", "2025-03-14T10:00:00+00:00"));
    document.completed_operations.push_back("kept");
    write_text(folder() / "history-state.v1.bak", platform::json::to_text(document));

    EXPECT_EQ(repo().page(0, 10, "")->revision, 7u);
    EXPECT_TRUE(fs::exists(folder() / "history-state.v1.bak"));
    ASSERT_TRUE(*repo().append(make_record("new", "t", "2025-03-14T11:00:00+00:00"), true));
    EXPECT_FALSE(fs::exists(folder() / "history-state.v1.bak"));
    // The append built on the backup: the new record joins "kept" instead of starting an empty
    // history.
    EXPECT_EQ(stored_document(folder()).records.size(), 2u);
}

TEST_F(HistoryTest, DamagedOrNewerFilesAreRefusedAndLeftUntouched) {
    const std::string valid_stats = R"("stats":{"total_words":0,"total_seconds":0,"total_sessions":0})";
    struct Case {
        const char *file;
        std::string content;
        const char *error;
    };
    // The version is judged before the shape: {"version":3,"entries":{}} has none of the known
    // members and still gets the version error, not the one for damage. The rest is damage: text
    // cut short, a missing list, a repeated member, a record without word_count, a day without
    // leading zeros. A damaged legacy file stops the migration with the same error,
    // statistics.json alone included.
    const Case cases[] = {
        {"history-state.v1.json", "{\"version\":1,", "History storage is invalid; existing data has been preserved"},
        {"history-state.v1.json",
         R"({"version":1,"revision":0,)" + valid_stats + R"(,"records":[],"active_days":[]})",
         "History storage is invalid; existing data has been preserved"},
        {"history-state.v1.json",
         R"({"version":2,"revision":0,)" + valid_stats + R"(,"records":[],"completed_operations":[],"active_days":[]})",
         "Unsupported history storage version"},
        {"history-state.v1.json", R"({"version":3,"entries":{}})", "Unsupported history storage version"},
        {"history-state.v1.json",
         R"({"version":1,"revision":0,"revision":1,)" + valid_stats +
             R"(,"records":[],"completed_operations":[],"active_days":[]})",
         "History storage is invalid; existing data has been preserved"},
        {"history-state.v1.json",
         R"({"version":1,"revision":0,)" + valid_stats +
             R"(,"records":[{"id":"a","text":"t","timestamp":"x","duration_seconds":1}],"completed_operations":[],"active_days":[]})",
         "History storage is invalid; existing data has been preserved"},
        {"history-state.v1.json",
         R"({"version":1,"revision":0,)" + valid_stats +
             R"(,"records":[],"completed_operations":[],"active_days":["2025-3-4"]})",
         "History storage is invalid; existing data has been preserved"},
        {"history-state.v1.json",
         R"({"version":1,"revision":9007199254740992,)" + valid_stats +
             R"(,"records":[],"completed_operations":[],"active_days":[]})",
         "History storage is invalid; existing data has been preserved"},
        // A known member holding a number no double holds, and a day that is
        // no date in any year.
        {"history-state.v1.json",
         R"({"version":1,"revision":1e400,)" + valid_stats +
             R"(,"records":[],"completed_operations":[],"active_days":[]})",
         "History storage is invalid; existing data has been preserved"},
        {"history-state.v1.json",
         R"({"version":1,"revision":0,)" + valid_stats +
             R"(,"records":[],"completed_operations":[],"active_days":["10000-02-30"]})",
         "History storage is invalid; existing data has been preserved"},
        {"history.json", R"({"records":[{"id":"a"}]})", "History storage is invalid; existing data has been preserved"},
        {"statistics.json", "[1,2", "History storage is invalid; existing data has been preserved"},
    };
    for (const auto &c : cases) {
        fs::remove_all(folder());
        write_text(folder() / c.file, c.content);
        auto history = repo();
        auto appended = history.append(make_record("x", "t", "2025-03-14T10:00:00+00:00"), true);
        ASSERT_FALSE(appended.has_value()) << c.content;
        EXPECT_EQ(appended.error(), c.error) << c.content;
        // Clearing everything is refused too, so it is no way to wipe a file the store could not
        // read.
        EXPECT_EQ(history.remove(std::nullopt).error(), c.error) << c.content;
        EXPECT_EQ(read_text(folder() / c.file), c.content);
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        // The listing shows more than the content does: no new state, no migration marker, no
        // temporary file, and no deletion marker from the refused clearing, which would otherwise
        // be carried out as soon as the file could be read.
        EXPECT_EQ(names, std::vector<std::string>{c.file}) << c.content;
    }
}

TEST_F(HistoryTest, AMarkerLeftBehindIsCompletedByTheNextOperation) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("a", "keep", "2025-03-14T10:00:00+00:00"), true));
    ASSERT_TRUE(*history.append(make_record("b", "forget me", "2025-03-14T10:01:00+00:00"), true));
    // As if the process died right after writing the marker.
    write_text(folder() / "history-deletion.v1.json", R"({"version":1,"id":"b"})");

    // Reading a page is enough to complete the deletion, so "b" is never shown again once its
    // marker exists.
    auto page = history.page(0, 10, "");
    ASSERT_TRUE(page.has_value()) << page.error();
    ASSERT_EQ(page->records.size(), 1u);
    EXPECT_EQ(page->records[0].id, "a");
    // Two appends and the completed deletion make 3; finishing it later counts as the same single
    // change.
    EXPECT_EQ(page->revision, 3u);
    EXPECT_FALSE(fs::exists(folder() / "history-deletion.v1.json"));
    // Completion also asks for the evidence to be forgotten, with the folder and the id from the
    // marker, since the process that wrote the marker may have died before it did.
    ASSERT_EQ(forgetter_->calls.size(), 1u);
    EXPECT_EQ(forgetter_->calls[0].first, folder());
    EXPECT_EQ(forgetter_->calls[0].second, "b");

    // A marker without "id" clears everything, like "id":null.
    write_text(folder() / "history-deletion.v1.json", R"({"version":1})");
    // This call is the one that clears. The sessions stay at 2, because deleting dictations does
    // not take back the usage they counted for.
    EXPECT_EQ(history.statistics()->stats.total_sessions, 2u);
    EXPECT_EQ(history.page(0, 10, "")->total, 0u);
    EXPECT_EQ(forgetter_->calls.back().second, std::nullopt);
}

// The marker outlives the failed removal, and each later operation tries the deletion again before
// its own work. Until that succeeds, page() gives the forgetter's error instead of a list, so a
// half-finished deletion is not passed off as complete.
TEST_F(HistoryTest, AFailedEvidenceRemovalKeepsTheDeletionPendingUntilItSucceeds) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("a", "gone", "2025-03-14T10:00:00+00:00"), true));
    forgetter_->failure = "Could not inspect account dictionaries";
    EXPECT_EQ(history.remove(std::string("a")).error(), "Could not inspect account dictionaries");
    EXPECT_EQ(history.page(0, 10, "").error(), "Could not inspect account dictionaries");
    EXPECT_TRUE(fs::exists(folder() / "history-deletion.v1.json"));

    forgetter_->failure.reset();
    auto page = history.page(0, 10, "");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->total, 0u);
    EXPECT_FALSE(fs::exists(folder() / "history-deletion.v1.json"));
    // One call from remove(), one from the page that failed and one from the page that succeeded.
    EXPECT_EQ(forgetter_->calls.size(), 3u);
}

TEST_F(HistoryTest, DeletingOneRecordRewritesEveryRetainedCopy) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("a", "keep", "2025-03-14T10:00:00+00:00"), true));
    ASSERT_TRUE(*history.append(make_record("b", "secret", "2025-03-14T10:01:00+00:00"), true));
    // The members stand in no particular order, and the deleted record comes first, so the
    // expected text below shows both the removal and the sorting that rewriting brings.
    const std::string copy = R"({"zeta":1,"records":[{"id":"b","text":"secret"},{"text":"keep","id":"a"}],"alpha":null})";
    const std::string sorted = R"({"alpha":null,"records":[{"id":"a","text":"keep"}],"zeta":1})";
    // Any of these may still hold the deleted text: the legacy file, the backups, a damaged file
    // set aside and temporary files of interrupted writes. Each has to lose "b" and keep "a".
    const char *copies[] = {"history.json", "history.bak", "history-state.v1.bak", "history.corrupt-20250314101500.json",
                            ".history-state.v1.json.0123456789abcdefABCDEF0123456789.tmp", ".history.json.12.34.tmp"};
    for (const char *name : copies) {
        write_text(folder() / name, copy);
    }
    // The same content under two names that are not history copies. A corrupt file is recognised
    // by its full time stamp, so "corrupt-2025" does not count, and both files must come through
    // unchanged.
    write_text(folder() / "statistics.json", copy);
    write_text(folder() / "history.corrupt-2025.json", copy);
    // A temporary file cut short by a crash holds no whole document.
    write_text(folder() / ".history-state.v1.json.fedcba9876543210fedcba9876543210.tmp", R"({"version":1,"rec)");

    ASSERT_TRUE(history.remove(std::string("b")).has_value());
    for (const char *name : copies) {
        EXPECT_EQ(read_text(folder() / name), sorted) << name;
    }
    EXPECT_EQ(read_text(folder() / "statistics.json"), copy);
    EXPECT_EQ(read_text(folder() / "history.corrupt-2025.json"), copy);
    // Removed instead of holding the deletion up: a whole but unreadable copy blocks it, as the
    // next test shows, while a cut-off temporary file is simply dropped.
    EXPECT_FALSE(fs::exists(folder() / ".history-state.v1.json.fedcba9876543210fedcba9876543210.tmp"));
    EXPECT_EQ(stored_document(folder()).records.size(), 1u);
    // One record is left but two operations: the id of "b" is kept so that it cannot be appended
    // again.
    EXPECT_EQ(stored_document(folder()).completed_operations.size(), 2u);
}

// The deletion of "a" stays pending through all the steps below, so every page() tries again and
// reports what is wrong with the copy at that moment. A copy that cannot be fully understood might
// still hold the deleted text, and it is neither rewritten nor removed.
TEST_F(HistoryTest, AnUnreadableRetainedCopyHoldsTheDeletionPending) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("a", "t", "2025-03-14T10:00:00+00:00"), true));
    // The list holds a number where a record should be. The valid record "a" in front of it is not
    // removed either: the file is rewritten as a whole or not at all.
    write_text(folder() / "history.bak", R"({"records":[{"id":"a"},7]})");
    const std::string pending = "A retained history record is invalid; deletion remains pending";
    EXPECT_EQ(history.remove(std::string("a")).error(), pending);
    EXPECT_EQ(history.page(0, 10, "").error(), pending);
    EXPECT_EQ(read_text(folder() / "history.bak"), R"({"records":[{"id":"a"},7]})");

    fs::remove(folder() / "history.bak");
    // A directory under the name of a copy gets an error of its own.
    fs::create_directory(folder() / "history.bak");
    EXPECT_EQ(history.page(0, 10, "").error(),
              "A retained history copy is not a regular file; deletion remains pending");
    fs::remove(folder() / "history.bak");
    // Valid JSON, but not an object with records, so nothing can be taken out of it.
    write_text(folder() / "history.bak", "[]");
    EXPECT_EQ(history.page(0, 10, "").error(), "A retained history copy is invalid; deletion remains pending");

    // Nested past the reader's depth limit: refused before anything walks it.
    fs::remove(folder() / "history.bak");
    const std::string deep =
        R"({"records":[{"id":"b","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]}";
    // The deep record is "b", not the one being deleted, but the copy has to be read as a whole
    // before anything can be said about its records.
    write_text(folder() / "history.bak", deep);
    EXPECT_EQ(history.page(0, 10, "").error(), "A retained history copy is invalid; deletion remains pending");
    EXPECT_EQ(read_text(folder() / "history.bak"), deep);

    fs::remove(folder() / "history.bak");
    // With the copy gone nothing stands in the way: this page completes the deletion asked for at
    // the start.
    EXPECT_EQ(history.page(0, 10, "")->total, 0u);
}

TEST_F(HistoryTest, ClearingKeepsTheStatisticsAndRemovesEveryCopy) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("a", "t", "2025-03-14T10:00:00+00:00"), true));
    ASSERT_TRUE(*history.append(make_record("b", "t", "2025-03-14T10:01:00+00:00"), true));
    auto before = *history.statistics();
    // Would block the deletion of a single record. Clearing removes the copies without reading
    // them, so their content does not matter.
    write_text(folder() / "history.json", "not even json");
    write_text(folder() / "history-state.v1.bak", "{}");
    // An older pending deletion is superseded by clearing everything.
    write_text(folder() / "history-deletion.v1.json", R"({"version":1,"id":"a"})");

    ASSERT_TRUE(history.remove(std::nullopt).has_value());
    auto after = history.statistics();
    ASSERT_TRUE(after.has_value());
    // The totals and, below, the streak survive: clearing removes the dictations, not the record
    // of having used the program.
    EXPECT_EQ(after->stats, before.stats);
    EXPECT_EQ(after->streak, 1u);
    // Exactly one more, which shows that the older marker for "a" was replaced and not completed
    // first as a change of its own.
    EXPECT_EQ(after->revision, before.revision + 1);
    // The ids stay although every record is gone, so neither dictation can be appended a second
    // time.
    EXPECT_EQ(stored_document(folder()).completed_operations, (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(fs::exists(folder() / "history.json"));
    EXPECT_FALSE(fs::exists(folder() / "history-state.v1.bak"));
    EXPECT_FALSE(fs::exists(folder() / "history-deletion.v1.json"));
    EXPECT_EQ(forgetter_->calls.back().second, std::nullopt);
}

TEST_F(HistoryTest, RecordsKeepTheirOptionalFieldsAsNone) {
    // A record with just the members it must have, and one unknown member, which the migration
    // skips.
    write_text(folder() / "history.json",
               R"({"records":[{"id":"a","text":"t","word_count":1,"duration_seconds":2,"timestamp":"2025-03-04T10:00:00Z","future":[1]}]})");
    // The lookup by id migrates first like any other operation, so the legacy record is found at
    // once.
    auto record = repo().record("a");
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->raw_text, std::nullopt);
    EXPECT_EQ(repo().record("missing").error(), "This dictation is no longer in history");
    EXPECT_EQ(stored_document(folder()).active_days, std::vector<std::string>{"2025-03-04"});
    // Members the legacy record lacked are written out as null, not left away, and in a fixed
    // order; the search text spans several of them to check both.
    EXPECT_NE(read_text(folder() / "history-state.v1.json")
                  .find(R"("raw_text":null,"word_count":1,"duration_seconds":2,"transcription_ms":null,"model":null)"),
              std::string::npos);
}

}  // namespace
}  // namespace history_test
