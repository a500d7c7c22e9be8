/*
 * Keeps the dictation history, usage totals and active days as one JSON document in a folder, and
 * appends, pages, looks up and deletes its records. Each of these operations takes IO_LOCK and
 * reads the document from disk again, so nothing is cached between calls. Loading imports the two
 * older files when no state was ever written, and finishes a deletion that a marker file names as
 * pending. A deletion writes its marker first and removes it near the end, so a run cut short in
 * between is repeated by the next load. The helpers before the repository parse strictly, judge
 * stored dates and take a record out of leftover copies.
 */
#include "storage/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/document.h"
#include "platform/json/writer.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "platform/util/xdg.h"

namespace storage::history {

namespace fs = std::filesystem;

// One lock for the whole process, shared by every repository object. The loading and saving steps
// do not take it themselves, so append(), page(), record(), remove() and statistics() take it
// before calling them. Once it is poisoned, each of those five answers with the "unavailable"
// text.
platform::runtime::PoisonableMutex<> IO_LOCK;

namespace {

constexpr std::string_view UNAVAILABLE = "History storage is unavailable";
constexpr std::string_view UNREADABLE = "History storage could not be read";
constexpr std::string_view INVALID = "History storage is invalid; existing data has been preserved";
constexpr std::string_view UNSUPPORTED = "Unsupported history storage version";
constexpr std::string_view MIGRATION_UNAVAILABLE = "History migration state is unavailable";
constexpr std::string_view STATE_MISSING =
    "Current history storage is missing; legacy recovery is disabled to preserve previous deletions";
constexpr std::string_view DELETION_UNREADABLE = "History deletion state could not be read";
constexpr std::string_view DELETION_INVALID = "History deletion state is invalid; existing data has been preserved";
constexpr std::string_view DELETION_UNSUPPORTED = "Unsupported history deletion state";
constexpr std::string_view NOT_ENCODED = "History could not be encoded";
constexpr std::string_view DELETION_NOT_ENCODED = "History deletion could not be encoded";
constexpr std::string_view COPIES_NOT_LISTED = "History copies could not be listed";
constexpr std::string_view COPY_NOT_INSPECTED = "A retained history copy could not be inspected";
constexpr std::string_view COPY_NOT_REGULAR = "A retained history copy is not a regular file; deletion remains pending";
constexpr std::string_view COPY_NOT_READ = "A retained history copy could not be read";
constexpr std::string_view COPY_INVALID = "A retained history copy is invalid; deletion remains pending";
constexpr std::string_view COPY_RECORD_INVALID = "A retained history record is invalid; deletion remains pending";
constexpr std::string_view COPY_NOT_ENCODED = "History copy could not be encoded";
constexpr std::string_view COPY_NOT_REMOVED = "A retained history copy could not be removed; deletion remains pending";
// Reported when the state, the copies and the evidence are done but the marker file could not be
// removed; the next load then runs the deletion again.
constexpr std::string_view CLEANUP_PENDING = "History was updated but deletion cleanup remains pending";
constexpr std::string_view NOT_DURABLE = "History deletion could not be durably completed";
constexpr std::string_view NO_LONGER_IN_HISTORY = "This dictation is no longer in history";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Until the dictionary store supplies its own: no store, no evidence.
class NoDictionaryStore final : public EvidenceForgetter {
public:
    Result<void> forget_history_in(const fs::path &, const std::optional<std::string> &) override { return {}; }
};

// Guards the pointer below, which is built on first use and therefore does not depend on the order
// in which globals are initialized.
std::mutex forgetter_mutex;
std::shared_ptr<EvidenceForgetter> &installed_forgetter() {
    static std::shared_ptr<EvidenceForgetter> forgetter = std::make_shared<NoDictionaryStore>();
    return forgetter;
}

// Receives the name of a step that has just completed; while it is empty, checkpoint() does
// nothing. It is read without a lock, so it must not be replaced while another thread is using a
// repository.
std::function<void(std::string_view)> checkpoint_hook;

void checkpoint(std::string_view step) {
    if (checkpoint_hook) {
        checkpoint_hook(step);
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The comparison subtracts instead of adding, so it cannot wrap itself: with b = 5 and a two
    // below the maximum, a is greater than maximum - 5 and the result is the maximum.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void bump_revision(HistoryDocument &document) {
    // Stops at MAX_REVISION because load_document() refuses a larger number as invalid; counting
    // past it would make the program's own file unreadable.
    if (document.revision < MAX_REVISION) {
        ++document.revision;
    }
}

// Replaces just the last extension: "history.json" becomes "history.bak" and
// "history-state.v1.json" becomes "history-state.v1.bak".
fs::path backup_of(fs::path path) { return path.replace_extension("bak"); }

enum class Read { ok, missing, failed };

// Reads a whole file; only a missing file is told apart from other failures.
// History files have no size limit of their own.
Read read_whole(const fs::path &path, std::string &out) {
    auto text = storage::io::read_file_capped(path, std::numeric_limits<std::uint64_t>::max());
    if (!text) {
        return text.error().os_error == ENOENT ? Read::missing : Read::failed;
    }
    out = std::move(*text);
    return Read::ok;
}

// Whether any object in the tree names a member twice.
bool has_repeated_member(const platform::json::Node &node) {
    if (node.is_object()) {
        for (std::size_t i = 0; i < node.members.size(); ++i) {
            for (std::size_t j = i + 1; j < node.members.size(); ++j) {
                if (node.members[i].first == node.members[j].first) {
                    return true;
                }
            }
            if (has_repeated_member(node.members[i].second)) {
                return true;
            }
        }
    } else if (node.is_array()) {
        for (const auto &item : node.items) {
            if (has_repeated_member(item)) {
                return true;
            }
        }
    }
    return false;
}

// A history file's JSON, none when it is not JSON or one of its objects
// names a member twice. A member no reader knows is skipped whatever it
// holds: a number beyond a double or nesting past the depth limit is kept
// in place, refused only where a reader reads it.
std::optional<platform::json::Node> parse_history_text(std::string_view text) {
    auto node = platform::json::parse(text, platform::json::Unreadable::keep_in_place);
    if (!node || has_repeated_member(*node)) {
        return std::nullopt;
    }
    return std::move(*node);
}

// A whole-number "version" other than 1 in a document that does not read:
// a newer format, reported as such rather than as damage.
bool names_other_version(const platform::json::Node &node) {
    if (!node.is_object()) {
        return false;
    }
    for (const auto &[key, value] : node.members) {
        if (key == "version") {
            // A version that is negative, fractional or text does not count as a newer format and
            // is reported as damage. Repeated names were refused at parsing, so the first
            // "version" found is the sole one.
            return value.kind == platform::json::Node::Kind::unsigned_integer && value.unsigned_value != 1;
        }
    }
    return false;
}

// One history file as a T; none when neither it nor its backup exists.
template <class T>
Result<std::optional<T>> read_history_file(const fs::path &path, std::string_view unsupported = {}) {
    fs::path source = path;
    std::error_code ec;
    // The backup stands in for a file that is absent, not for one that is damaged. A damaged file
    // fails below, so older content does not silently take its place.
    if (!fs::exists(path, ec) && !ec && fs::exists(backup_of(path), ec)) {
        source = backup_of(path);
    }
    std::string text;
    switch (read_whole(source, text)) {
    case Read::missing:
        return std::optional<T>();
    case Read::failed:
        return fail(UNREADABLE);
    case Read::ok:
        break;
    }
    auto node = parse_history_text(text);
    if (!node) {
        return fail(INVALID);
    }
    auto value = platform::json::read<T>(*node);
    if (!value) {
        // The version is looked at after the typed read has failed. A document of another version
        // that still reads gets through here, which is why load_document() checks the number
        // again.
        if (!unsupported.empty() && names_other_version(*node)) {
            return fail(unsupported);
        }
        return fail(INVALID);
    }
    return std::optional<T>(std::move(*value));
}

void add_day(std::vector<std::string> &days, std::string day) {
    // Needs a sorted list and leaves it sorted and without duplicates. Byte order is date order
    // here because every part has a fixed width: "2025-03-04" sorts before "2025-12-01".
    auto at = std::lower_bound(days.begin(), days.end(), day);
    if (at == days.end() || *at != day) {
        days.insert(at, std::move(day));
    }
}

bool is_digits(std::string_view text, std::size_t count) {
    return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Active days are stored as "2025-03-04": four digits of year, so a date
// outside the years 0000 to 9999 has no stored form. The writer stores a day
// only through day_text and the reader reads exactly what day_text gives.
std::optional<std::string> day_text(std::chrono::year_month_day day) {
    const int year = static_cast<int>(day.year());
    if (!day.ok() || year < 0 || year > 9999) {
        return std::nullopt;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return std::string(text);
}

enum class StoredDay { readable, out_of_range, damaged };

// How a stored active day reads. Earlier builds wrote any local date in the
// same form, so a dictation stamped near the ends of the years 0000 to 9999
// (zone offsets up to 24:59 either way) left days such as "10000-01-02" or
// "-001-12-30". A date of any year outside that range is out of range: no
// streak can reach it, so it is dropped on load rather than refusing the
// file. What is no calendar date at all is damage.
StoredDay stored_day(std::string_view text) {
    // [+-]Y…Y-MM-DD
    if (text.size() < 7 || text[text.size() - 6] != '-' || text[text.size() - 3] != '-') {
        return StoredDay::damaged;
    }
    const std::string_view month_digits = text.substr(text.size() - 5, 2);
    const std::string_view day_digits = text.substr(text.size() - 2);
    std::string_view year = text.substr(0, text.size() - 6);
    const bool signed_year = year.front() == '+' || year.front() == '-';
    const bool negative = year.front() == '-';
    if (signed_year) {
        year.remove_prefix(1);
    }
    // The year can be empty once its sign is gone: "--01-02" passes the dash test above with a
    // year of just "-".
    if (year.empty() || !is_digits(year, year.size()) || !is_digits(month_digits, 2) || !is_digits(day_digits, 2)) {
        return StoredDay::damaged;
    }
    const auto two_digit = [](std::string_view digits) {
        return static_cast<unsigned>((digits[0] - '0') * 10 + (digits[1] - '0'));
    };
    // A month and day make a date in a year exactly when they make one in
    // any year with the same remainder modulo 400, which the last four
    // digits give (10000 is a multiple of 400), whatever the year's length
    // or sign.
    int last_four = 0;
    // For "10004-02-29" this yields 4, a leap year, so the date is sound and is later found out of
    // range. "2023-02-29" yields 2023 and is damage.
    for (char digit : year.substr(year.size() - std::min<std::size_t>(year.size(), 4))) {
        last_four = last_four * 10 + (digit - '0');
    }
    const std::chrono::year_month_day date{std::chrono::year{last_four}, std::chrono::month{two_digit(month_digits)},
                                           std::chrono::day{two_digit(day_digits)}};
    if (!date.ok()) {
        return StoredDay::damaged;
    }
    // Leading zeros do not make a year longer, and a year of zeros leaves nothing here. "10000"
    // keeps five digits and "-001" is negative with "1" left, so both are out of range. "-0000"
    // and "02025" pass this test and are then refused as damage, because the writer would not have
    // given them a sign or a fifth digit.
    const std::string_view significant = year.substr(std::min(year.find_first_not_of('0'), year.size()));
    if (significant.size() > 4 || (negative && !significant.empty())) {
        return StoredDay::out_of_range;
    }
    // Within the range only the writer's own form reads.
    return !signed_year && year.size() == 4 ? StoredDay::readable : StoredDay::damaged;
}

// The calendar date of an instant in the machine's time zone; none when the
// zone cannot convert it.
std::optional<std::chrono::year_month_day> local_date(std::time_t seconds) {
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // The C structure counts years from 1900 and months from 0, so 125 and 2 become 2025 and
    // March.
    return year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                          day{static_cast<unsigned>(local.tm_mday)}};
}

std::optional<std::chrono::year_month_day> local_date(platform::runtime::WallTime time) {
    // Rounds down rather than toward zero, so half a second before the epoch is second -1 and
    // still falls on the earlier day.
    return local_date(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

// Retained copies: leftover files that may still hold dictated text.
bool is_temporary_tag(std::string_view tag) {
    // Two forms are accepted: 32 hexadecimal digits, or two runs of decimal digits joined by one
    // dot, such as "1234.7". In "1.2.3" the part after the first dot contains another dot, so it
    // is refused.
    if (tag.size() == 32 &&
        std::all_of(tag.begin(), tag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return true;
    }
    auto dot = tag.find('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    auto head = tag.substr(0, dot);
    auto tail = tag.substr(dot + 1);
    auto digits = [](std::string_view run) {
        return !run.empty() && std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(head) && digits(tail);
}

bool is_temporary_copy(std::string_view name) {
    for (std::string_view prefix : {std::string_view(".history.json."), std::string_view(".history-state.v1.json.")}) {
        // The 4 is the length of ".tmp". Asking for more than prefix plus suffix means the tag has
        // at least one character and the two cannot overlap.
        if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp")) {
            return is_temporary_tag(name.substr(prefix.size(), name.size() - prefix.size() - 4));
        }
    }
    return false;
}

bool is_retained_copy(std::string_view name) {
    // Being matched here means a deletion rewrites or removes the file, and other names are left
    // alone. "history-state.v1.json" is not in the list: clearing the history removes each match,
    // while the state file has to survive it.
    if (name == "history.json" || name == "history.bak" || name == "history-state.v1.bak") {
        return true;
    }
    for (std::string_view prefix : {std::string_view("history.corrupt-"), std::string_view("history-state.v1.corrupt-")}) {
        // The 5 is the length of ".json", which leaves exactly fourteen digits between prefix and
        // suffix, as in "history.corrupt-20250304101500.json".
        if (name.starts_with(prefix) && name.ends_with(".json") &&
            is_digits(name.substr(prefix.size(), name.size() - prefix.size() - 5), 14)) {
            return true;
        }
    }
    return is_temporary_copy(name);
}


using platform::json::Node;

// The last member named `name`, as a generic JSON value keeps it; none
// when there is none.
Node *last_member(Node &object, std::string_view name) {
    // Retained copies are parsed without the check for repeated names, so a name can occur twice.
    // Taking the last one matches what append_generic() writes; a different choice would search
    // one value and write another.
    Node *found = nullptr;
    for (auto &[key, value] : object.members) {
        if (key == name) {
            found = &value;
        }
    }
    return found;
}

// Whether the value holds nesting past the depth limit, which the parser
// kept in place unread.
bool nested_too_deep(const Node &node) {
    // Numbers that fit no double have this kind too, and the stored text tells the two apart. Such
    // a number can be copied from the source, so it does not count as too deep.
    if (node.kind == Node::Kind::unreadable) {
        return node.text == platform::json::recursion_limit_text;
    }
    return std::any_of(node.items.begin(), node.items.end(), nested_too_deep) ||
           std::any_of(node.members.begin(), node.members.end(),
                       [](const auto &member) { return nested_too_deep(member.second); });
}

// Appends the compact text of the generic JSON value of `node`: members in
// byte order of their names, of a repeated name the last. A number no double
// holds, which the parser left unread, is copied from `source` as it stands:
// rewriting a copy changes nothing but what the deletion takes out of it.
void append_generic(std::string &out, const Node &node, std::string_view source) {
    switch (node.kind) {
    case Node::Kind::null:
        out += "null";
        return;
    case Node::Kind::boolean:
        out += node.boolean ? "true" : "false";
        return;
    case Node::Kind::unsigned_integer:
        out += std::to_string(node.unsigned_value);
        return;
    case Node::Kind::negative_integer:
        out += std::to_string(node.negative_value);
        return;
    case Node::Kind::floating:
        // The library's text reads back as the same double and keeps a whole value recognizable as
        // floating: 1.0 is written as "1.0", not "1".
        out += nlohmann::json(node.float_value).dump();
        return;
    case Node::Kind::string:
        platform::json::append_escaped(out, node.text);
        return;
    case Node::Kind::unreadable: {
        // An unread number's `end` is where it starts.
        const std::size_t stop = source.find_first_not_of("0123456789+-.eE", node.end);
        // Copies up to the first character that cannot belong to a number: of "1e999,true" it
        // takes "1e999". When no such character follows, it takes the rest of the text.
        out += source.substr(node.end, stop == std::string_view::npos ? std::string_view::npos : stop - node.end);
        return;
    }
    case Node::Kind::array:
        out += '[';
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            append_generic(out, node.items[i], source);
        }
        out += ']';
        return;
    case Node::Kind::object: {
        std::map<std::string_view, const Node *> members;
        for (const auto &[name, value] : node.members) {
            members.insert_or_assign(name, &value);
        }
        out += '{';
        bool first = true;
        for (const auto &[name, value] : members) {
            if (!std::exchange(first, false)) {
                out += ',';
            }
            platform::json::append_escaped(out, name);
            out += ':';
            append_generic(out, *value, source);
        }
        out += '}';
        return;
    }
    }
}

// Takes the record `id` out of one retained copy, keeping everything else.
Result<void> scrub_copy(const fs::path &copy, const std::string &id) {
    std::error_code ec;
    // Looks at the entry itself without following a link, so a symbolic link with the name of a
    // copy is refused instead of being read through to its target.
    auto status = fs::symlink_status(copy, ec);
    if (ec) {
        return fail(COPY_NOT_INSPECTED);
    }
    if (status.type() != fs::file_type::regular) {
        return fail(COPY_NOT_REGULAR);
    }
    std::string text;
    if (read_whole(copy, text) != Read::ok) {
        return fail(COPY_NOT_READ);
    }
    // Whatever a copy's other members hold is written back as it came,
    // numbers beyond a double included; nesting past the depth limit it
    // cannot write back.
    auto value = platform::json::parse(text, platform::json::Unreadable::keep_in_place);
    if (value && nested_too_deep(*value)) {
        return fail(COPY_INVALID);
    }
    // Text that is not JSON, a value that is not an object and a missing or non-array "records"
    // all end the same way: a temporary file is removed, any other copy is an error that keeps the
    // deletion pending.
    Node *records = value && value->is_object() ? last_member(*value, "records") : nullptr;
    if (records == nullptr || !records->is_array()) {
        // A temporary file cut short by a crash never became anyone's data;
        // keeping it would hold the deletion pending for good.
        if (is_temporary_copy(copy.filename().string())) {
            fs::remove(copy, ec);
            return ec ? fail(COPY_NOT_REMOVED) : Result<void>{};
        }
        return fail(COPY_INVALID);
    }
    // All records are checked before one is erased. A record without a text id might be the one to
    // delete, so the copy cannot be reported as done. The erase below also relies on this check,
    // as it uses the id without testing for null.
    for (auto &element : records->items) {
        const Node *element_id = element.is_object() ? last_member(element, "id") : nullptr;
        if (element_id == nullptr || !element_id->is_string()) {
            return fail(COPY_RECORD_INVALID);
        }
    }
    std::erase_if(records->items, [&](Node &element) { return last_member(element, "id")->text == id; });
    std::string encoded;
    try {
        append_generic(encoded, *value, text);
    } catch (const std::exception &) {
        return fail(COPY_NOT_ENCODED);
    }
    return storage::io::write_atomic(copy, encoded, false);
}

}  // namespace

void set_evidence_forgetter(std::shared_ptr<EvidenceForgetter> forgetter) {
    std::lock_guard lock(forgetter_mutex);
    // Passing null puts the default back, so evidence_forgetter() always has an object to return.
    // A repository keeps the one it was built with; a later call here affects repositories built
    // afterwards.
    installed_forgetter() = forgetter ? std::move(forgetter) : std::make_shared<NoDictionaryStore>();
}

std::shared_ptr<EvidenceForgetter> evidence_forgetter() {
    std::lock_guard lock(forgetter_mutex);
    return installed_forgetter();
}

void set_checkpoint_hook(std::function<void(std::string_view)> hook) { checkpoint_hook = std::move(hook); }

std::optional<std::string> local_day(std::string_view timestamp) {
    // Seconds, not a WallTime: a timestamp past 2262 still names its own day.
    auto time = platform::util::parse_rfc3339_instant(timestamp);
    if (!time) {
        return std::nullopt;
    }
    auto date = local_date(static_cast<std::time_t>(time->seconds));
    return date ? day_text(*date) : std::nullopt;
}

// ---------------------------------------------------------------------------
// The repository

Result<HistoryRepository> HistoryRepository::app() {
    auto data = platform::util::xdg::data_dir();
    if (!data) {
        return fail(UNAVAILABLE);
    }
    // The folder need not exist yet, since save() creates it.
    return HistoryRepository(*data / "quillory");
}

HistoryRepository::HistoryRepository(fs::path folder, const platform::runtime::WallClock &clock,
                                     std::shared_ptr<EvidenceForgetter> forgetter)
    : folder_(std::move(folder)), clock_(&clock),
      forgetter_(forgetter ? std::move(forgetter) : evidence_forgetter()) {}

// Records that the older files have been dealt with. From then on load_document() refuses to
// import them, even if the state file disappears. The file's existence is what counts; its content
// is not read back here.
Result<void> HistoryRepository::mark_migrated() {
    std::error_code ec;
    bool exists = fs::exists(path(MIGRATED_FILE), ec);
    if (ec) {
        return fail(MIGRATION_UNAVAILABLE);
    }
    if (exists) {
        return {};
    }
    return storage::io::write_atomic(path(MIGRATED_FILE), MIGRATED_CONTENT, true);
}

Result<void> HistoryRepository::save(const HistoryDocument &document) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) {
        return fail(UNAVAILABLE);
    }
    // The text is complete before the file is touched, so a record that cannot be encoded leaves
    // the stored history as it was.
    std::string text;
    try {
        text = platform::json::to_text(document);
    } catch (const std::exception &) {
        return fail(NOT_ENCODED);
    }
    return storage::io::write_atomic(path(STATE_FILE), text, true);
}

Result<HistoryDocument> HistoryRepository::load_document() {
    std::error_code ec;
    bool state = fs::exists(path(STATE_FILE), ec);
    if (ec) {
        return fail(UNREADABLE);
    }
    // A backup on its own also counts as existing state, and read_history_file() then reads it.
    // Without this test, a lost state file would be taken for a migration that never ran.
    bool backup = !state && fs::exists(path(STATE_BACKUP), ec);
    if (ec) {
        return fail(UNREADABLE);
    }
    if (state || backup) {
        auto read = read_history_file<HistoryDocument>(path(STATE_FILE), UNSUPPORTED);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        HistoryDocument document = read->value_or(HistoryDocument{});
        if (document.version != 1) {
            return fail(UNSUPPORTED);
        }
        if (document.revision > MAX_REVISION) {
            return fail(INVALID);
        }
        bool damaged_day = false;
        // A day out of range is dropped from the loaded list and leaves the file with the next
        // save. A damaged day stays in the list and is flagged, which then refuses the whole
        // document.
        std::erase_if(document.active_days, [&](const std::string &day) {
            const StoredDay kind = stored_day(day);
            damaged_day = damaged_day || kind == StoredDay::damaged;
            return kind == StoredDay::out_of_range;
        });
        if (damaged_day) {
            return fail(INVALID);
        }
        // add_day() and the streak count in statistics() search this list by halving, so it must
        // be sorted whatever order the file had.
        std::sort(document.active_days.begin(), document.active_days.end());
        document.active_days.erase(std::unique(document.active_days.begin(), document.active_days.end()),
                                   document.active_days.end());
        // Usually finds the marker in place. It writes one when a migration ended after saving the
        // state but before marking it.
        if (auto marked = mark_migrated(); !marked) {
            return std::unexpected(std::move(marked.error()));
        }
        return document;
    }

    bool migrated = fs::exists(path(MIGRATED_FILE), ec);
    if (ec) {
        return fail(MIGRATION_UNAVAILABLE);
    }
    // The marker without any state means the history was in use and is now gone. Importing the
    // older files again could bring back records deleted since.
    if (migrated) {
        return fail(STATE_MISSING);
    }
    // Both older files are read before anything is written, so a damaged one stops the migration
    // with nothing changed. When neither exists, an empty document is saved, so even a first
    // page() creates the state file and the marker.
    auto legacy = read_history_file<TranscriptionHistory>(path(LEGACY_HISTORY_FILE));
    if (!legacy) {
        return std::unexpected(std::move(legacy.error()));
    }
    auto stats = read_history_file<UsageStats>(path(LEGACY_STATISTICS_FILE));
    if (!stats) {
        return std::unexpected(std::move(stats.error()));
    }
    HistoryDocument document;
    document.stats = stats->value_or(UsageStats{});
    if (*legacy) {
        document.records = std::move((*legacy)->records);
    }
    // Runs before the list is cut to MAX_RECORDS, so the days of records that are then dropped
    // still count for the streak.
    for (const auto &record : document.records) {
        if (auto day = local_day(record.timestamp)) {
            add_day(document.active_days, std::move(*day));
        }
    }
    if (document.records.size() > MAX_RECORDS) {
        document.records.resize(MAX_RECORDS);
    }
    // The imported ids count as completed, so append() refuses a second record with one of them.
    for (const auto &record : document.records) {
        document.completed_operations.push_back(record.id);
    }
    // The state has to be written before the marker. In the other order, a stop between the two
    // would leave a marker without state, which every later load refuses.
    if (auto saved = save(document); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    checkpoint("migration-saved");
    if (auto marked = mark_migrated(); !marked) {
        return std::unexpected(std::move(marked.error()));
    }
    return document;
}

Result<HistoryDocument> HistoryRepository::load() {
    auto document = load_document();
    if (!document) {
        return document;
    }
    std::string text;
    switch (read_whole(path(DELETION_FILE), text)) {
    // The usual case: no deletion is pending and the document goes out as read.
    case Read::missing:
        return document;
    case Read::failed:
        return fail(DELETION_UNREADABLE);
    case Read::ok:
        break;
    }
    auto node = parse_history_text(text);
    // An unreadable marker makes the load fail instead of being ignored, because ignoring it would
    // show records the user had asked to delete.
    if (!node) {
        return fail(DELETION_INVALID);
    }
    auto marker = platform::json::read<PendingDeletion>(*node);
    if (!marker) {
        return fail(names_other_version(*node) ? DELETION_UNSUPPORTED : DELETION_INVALID);
    }
    if (marker->version != 1) {
        return fail(DELETION_UNSUPPORTED);
    }
    // Finishes the interrupted deletion before the caller sees the document; a marker without an
    // id clears all records. While a step keeps failing, so does each load(), and appending and
    // paging with it.
    if (auto applied = apply_deletion(*document, marker->id); !applied) {
        return std::unexpected(std::move(applied.error()));
    }
    return document;
}

// Expects the marker to be on disk already and can be repeated from the start: erasing a record
// that is gone changes nothing, though the revision rises again. Totals, active days and completed
// ids are kept, so a deleted dictation does not lower the statistics, and appending its id again
// is refused while that id is still remembered.
Result<void> HistoryRepository::apply_deletion(HistoryDocument &document, const std::optional<std::string> &id) {
    if (id) {
        std::erase_if(document.records, [&](const TranscriptionRecord &record) { return record.id == *id; });
    } else {
        document.records.clear();
    }
    bump_revision(document);
    std::string text;
    try {
        text = platform::json::to_text(document);
    } catch (const std::exception &) {
        return fail(NOT_ENCODED);
    }
    // The state backup is a retained copy here, cleaned below with the others.
    if (auto written = storage::io::write_atomic(path(STATE_FILE), text, false); !written) {
        return written;
    }
    checkpoint("deletion-state-saved");

    // The names are collected first and handled afterwards, because changing a folder while
    // listing it leaves open which entries the listing shows.
    std::vector<fs::path> copies;
    std::error_code ec;
    fs::directory_iterator entries(folder_, ec);
    if (ec) {
        return fail(COPIES_NOT_LISTED);
    }
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
        if (ec) {
            return fail(COPIES_NOT_LISTED);
        }
        std::string name = entries->path().filename().string();
        if (platform::util::is_valid_utf8(name) && is_retained_copy(name)) {
            copies.push_back(entries->path());
        }
    }
    // A failed step turns the iterator into the end iterator, so the loop simply stops. Without
    // this test a partial listing would pass for a complete one.
    if (ec) {
        return fail(COPIES_NOT_LISTED);
    }
    for (const auto &copy : copies) {
        if (id) {
            if (auto scrubbed = scrub_copy(copy, *id); !scrubbed) {
                return scrubbed;
            }
        } else {
            // Removing a file that is already gone is not an error, so a repeated run gets past
            // the copies an earlier one removed.
            fs::remove(copy, ec);
            if (ec) {
                return fail(COPY_NOT_REMOVED);
            }
        }
    }
    checkpoint("deletion-copies-cleaned");

    // Comes before the marker is removed, so a failure here leaves the deletion pending and the
    // next load tries again.
    if (auto forgotten = forgetter_->forget_history_in(folder_, id); !forgotten) {
        return forgotten;
    }
    checkpoint("deletion-evidence-forgotten");

    fs::remove(path(DELETION_FILE), ec);
    if (ec) {
        return fail(CLEANUP_PENDING);
    }
    checkpoint("deletion-marker-removed");
    // Makes the removal of the marker itself last through a crash. If this fails, the records are
    // already gone, and a marker that reappears merely repeats the deletion.
    if (!storage::io::sync_directory(folder_)) {
        return fail(NOT_DURABLE);
    }
    return {};
}

Result<bool> HistoryRepository::append(TranscriptionRecord record, bool counts) {
    auto guard = IO_LOCK.lock();
    if (guard.poisoned()) {
        return fail(UNAVAILABLE);
    }
    auto document = load();
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    auto &ops = document->completed_operations;
    // An id seen before is answered with false, not an error, so sending the same dictation twice
    // neither stores nor counts it twice. The newest MAX_RECORDS ids are remembered, including
    // those of deleted records.
    if (std::find(ops.begin(), ops.end(), record.id) != ops.end()) {
        return false;
    }
    // Without this flag the record is stored but leaves totals, first and last use and the streak
    // untouched.
    if (counts) {
        auto &stats = document->stats;
        stats.total_words = saturating_add(stats.total_words, record.word_count);
        stats.total_seconds = saturating_add(stats.total_seconds, record.duration_seconds);
        stats.total_sessions = saturating_add(stats.total_sessions, 1);
        if (!stats.first_used) {
            stats.first_used = record.timestamp;
        }
        stats.last_used = record.timestamp;
        if (auto day = local_day(record.timestamp)) {
            add_day(document->active_days, std::move(*day));
        }
    }
    // Newest first, so the cut at the end drops the oldest. The id is copied here because the
    // record is moved away just below.
    ops.insert(ops.begin(), record.id);
    if (ops.size() > MAX_RECORDS) {
        ops.resize(MAX_RECORDS);
    }
    document->records.insert(document->records.begin(), std::move(record));
    if (document->records.size() > MAX_RECORDS) {
        document->records.resize(MAX_RECORDS);
    }
    bump_revision(*document);
    if (auto saved = save(*document); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return true;
}

Result<HistoryPage> HistoryRepository::page(std::uint64_t offset, std::uint64_t limit, std::string_view query) {
    auto guard = IO_LOCK.lock();
    if (guard.poisoned()) {
        return fail(UNAVAILABLE);
    }
    auto document = load();
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    // Case folds, not lower-cased forms: lower-casing gives a final sigma its
    // own letter, so "ΟΔΟΣ" would miss "ΟΔΟΣΑ".
    std::string needle = platform::unicode::fold_case(query);
    auto matches = [&](const TranscriptionRecord &record) {
        if (needle.empty()) {
            return true;
        }
        if (platform::unicode::fold_case(record.text).find(needle) != std::string::npos) {
            return true;
        }
        return record.corrected_text &&
               platform::unicode::fold_case(*record.corrected_text).find(needle) != std::string::npos;
    };
    // A limit of 0 is raised to 1, so a page can always advance; a limit above MAX_RECORDS is
    // lowered to it.
    std::uint64_t effective = limit == 0 ? 1 : std::min<std::uint64_t>(limit, MAX_RECORDS);
    HistoryPage page;
    page.revision = document->revision;
    for (auto &record : document->records) {
        if (!matches(record)) {
            continue;
        }
        // At this point the total is the number of matches before this one, which makes it the
        // match's own position. The loop goes on after the page is full because the total covers
        // all matches. With offset 2, limit 2 and five matches, positions 2 and 3 are returned,
        // and the next offset is 4.
        if (page.total >= offset && page.records.size() < effective) {
            page.records.push_back(std::move(record));
        }
        ++page.total;
    }
    // Saturates so that a huge offset cannot wrap to a small end and offer a next page that starts
    // over.
    std::uint64_t end = saturating_add(offset, effective);
    if (end < page.total) {
        page.next_offset = end;
    }
    return page;
}

Result<TranscriptionRecord> HistoryRepository::record(std::string_view id) {
    auto guard = IO_LOCK.lock();
    if (guard.poisoned()) {
        return fail(UNAVAILABLE);
    }
    auto document = load();
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    for (auto &record : document->records) {
        if (record.id == id) {
            return std::move(record);
        }
    }
    // The same answer serves for a deleted record, one pushed out by the size limit and an id that
    // was never stored.
    return fail(NO_LONGER_IN_HISTORY);
}

Result<void> HistoryRepository::remove(const std::optional<std::string> &id) {
    auto guard = IO_LOCK.lock();
    if (guard.poisoned()) {
        return fail(UNAVAILABLE);
    }
    // Clearing everything supersedes an older pending deletion.
    auto document = id ? load() : load_document();
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    std::string marker;
    try {
        marker = platform::json::to_text(PendingDeletion{1, id});
    } catch (const std::exception &) {
        return fail(DELETION_NOT_ENCODED);
    }
    // The point of no return: a failure before it changes no records, while after it the next load
    // completes the deletion, even if this call reports an error.
    if (auto written = storage::io::write_atomic(path(DELETION_FILE), marker, true); !written) {
        return written;
    }
    checkpoint("deletion-marked");
    return apply_deletion(*document, id);
}

Result<StatisticsSnapshot> HistoryRepository::statistics() {
    auto guard = IO_LOCK.lock();
    if (guard.poisoned()) {
        return fail(UNAVAILABLE);
    }
    auto document = load();
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    const auto &days = document->active_days;
    auto active = [&](std::chrono::sys_days day) {
        // A day outside the years 0000 to 9999 has no stored form and counts as inactive, which
        // also ends the backward count at the first year.
        auto text = day_text(std::chrono::year_month_day{day});
        return text && std::binary_search(days.begin(), days.end(), *text);
    };
    auto today = local_date(clock_->now());
    // Without a local date there is no day to count from, so the totals are returned with a streak
    // of 0.
    if (!today) {
        return StatisticsSnapshot{document->stats, document->revision, 0};
    }
    // The local date is used as a plain day number, so stepping back crosses month ends correctly
    // and clock changes play no part.
    std::chrono::sys_days day{*today};
    // A day without a dictation so far does not break the streak. With "2025-03-02" and
    // "2025-03-03" stored and today the 4th, counting starts at the 3rd and gives 2. If yesterday
    // is missing as well, the result is 0.
    if (!active(day)) {
        day -= std::chrono::days{1};
    }
    std::uint64_t streak = 0;
    while (active(day)) {
        ++streak;
        day -= std::chrono::days{1};
    }
    return StatisticsSnapshot{document->stats, document->revision, streak};
}

}  // namespace storage::history
