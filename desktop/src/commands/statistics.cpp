/*
 * Answers the page's requests for the transcription history and its statistics, deletes records,
 * and writes the history as CSV or a statistics image as PNG. Each request opens the repository
 * anew, and a deletion sends an event once it has succeeded. Both exports share
 * selected_save_path, which asks the user for a place and checks it before anything is written.
 * Cancelling is not an error there: it comes back as an empty optional, which each export turns
 * into an empty path for the page.
 */
#include "commands/statistics.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "platform/desktop/dialog.h"
#include "platform/log/log.h"
#include "platform/shell/record_arg.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "platform/util/url.h"
#include "storage/history.h"
#include "storage/io.h"

namespace commands::statistics {
namespace {

namespace fs = std::filesystem;
using platform::shell::Json;
using storage::history::HistoryRepository;

constexpr std::string_view TARGET = "quillory_desktop_lib::commands::statistics";

constexpr std::uint64_t DEFAULT_LIMIT = 50;
constexpr std::string_view CHANGED_EVENT = "transcription-recorded";

constexpr std::string_view NOT_PNG = "Image bytes are not a valid PNG";
constexpr std::string_view NOT_LOCAL = "Selected save path is not a local filesystem path";
constexpr std::string_view FOLDER_NOT_ALLOWED = "Selected save folder is not allowed for exports";
constexpr std::string_view NO_PARENT = "Selected path must include a parent directory";
constexpr std::string_view NO_FOLDER = "Selected save folder does not exist";
constexpr std::string_view SYMLINK = "Refusing to overwrite a symbolic link";

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Folders where a file can start programs or hold keys, whatever the
// operating system; matched anywhere in the lower-cased path.
constexpr std::string_view DENIED_FOLDERS[] = {
    "/.ssh/",
    "/.gnupg/",
    "/.config/autostart/",
    "/library/launchagents/",
    "/library/launchdaemons/",
    "/appdata/roaming/microsoft/windows/start menu/programs/startup/",
};

template <class T>
Json reply(const T &value) {
    return platform::json::to_page_value(value);
}

// A count the page may leave out or send as null; anything but a whole
// number from 0 up is refused like every other badly typed argument.
std::expected<std::optional<std::uint64_t>, Json> optional_count(const Invocation &call, std::string_view key) {
    auto found = platform::shell::detail::lookup(call, key);
    if (!found) return std::unexpected(found.error());
    // A missing argument and an explicit null both become none, so the caller can put its own
    // default in place; a zero stays a zero.
    if (!*found || (*found)->is_null()) return std::optional<std::uint64_t>();
    auto value = platform::json::from_value<std::uint64_t>(**found);
    if (!value) return std::unexpected(Json(platform::shell::invalid_args(call.command, key, value.error())));
    return std::optional<std::uint64_t>(*value);
}

// Turns a failed open into the reply form of the commands, so they can pass the error on
// unchanged.
std::expected<HistoryRepository, Json> open_history() {
    auto repository = HistoryRepository::app();
    if (!repository) return platform::shell::failure(std::move(repository.error()));
    return std::move(*repository);
}

void announce_change(const Invocation &call) {
    // The records are already gone at this point, so a failed event is ignored and does not turn
    // the deletion into an error. Without a shell there is nobody to tell.
    if (call.shell) (void)call.shell->emit(CHANGED_EVENT, nullptr);
}

// Turns the dialog's callback into a plain return value by blocking until the answer comes. It
// must therefore not run on the thread that has to deliver that answer. The callback shares
// ownership of the promise and may answer once only, since a second set_value throws.
std::optional<platform::desktop::SaveChoice> ask_for_location(platform::desktop::SaveDialog dialog) {
    auto answered = std::make_shared<std::promise<std::optional<platform::desktop::SaveChoice>>>();
    auto choice = answered->get_future();
    platform::desktop::show_save_dialog(std::move(dialog), [answered](std::optional<platform::desktop::SaveChoice> c) {
        answered->set_value(std::move(c));
    });
    return choice.get();
}

// Waits in the same way as ask_for_location, so the same rule about the calling thread holds. The
// file name is made valid UTF-8 first, because a Linux file name may hold any bytes.
bool confirm_replace(const fs::path &path) {
    auto answered = std::make_shared<std::promise<bool>>();
    auto confirmed = answered->get_future();
    platform::desktop::show_message_dialog(
        {"Replace existing file?",
         "\u201c" + platform::util::to_valid_utf8(path.filename().native()) +
             "\u201d already exists in this folder. Replace it?",
         "Replace", "Cancel", platform::desktop::MessageDialog::Kind::question},
        [answered](bool yes) { answered->set_value(yes); });
    return confirmed.get();
}

// The dialog's answer as a local path: the path it gave, else its URL when
// that is a file URL of this machine.
std::optional<fs::path> local_path_of(const platform::desktop::SaveChoice &choice) {
    if (choice.local_path) return choice.local_path;
    const auto url = platform::util::Url::parse(choice.uri);
    if (!url || url->scheme() != "file") return std::nullopt;
    if (url->host() && !url->host()->empty() && *url->host() != "localhost") return std::nullopt;
    // Decoding turns "/tmp/my%20file.csv" into "/tmp/my file.csv"; without it the file would get
    // the escaped name.
    const std::string path = platform::util::percent_decode(url->path());
    if (path.empty() || path.front() != '/') return std::nullopt;
    return fs::path(path);
}

// notes.txt becomes notes.csv, notes becomes notes.csv, Notes.CSV stays,
// and .csv (a hidden file without an extension) becomes .csv.csv.
fs::path with_extension(fs::path path, std::string_view extension) {
    std::string current = path.extension().native();
    // extension() includes its dot, which has to go before the comparison. A name ending in a bare
    // dot is left with nothing here, so "notes." also becomes "notes.csv".
    if (!current.empty()) current.erase(0, 1);
    if (current.empty() || !platform::util::ascii_iequals(current, extension)) path.replace_extension(extension);
    return path;
}

std::expected<void, std::string> write_chosen_file(const fs::path &path, std::string_view content) {
    auto written = storage::io::replace_user_file(path, content);
    if (!written) return std::unexpected(std::move(written.error().text));
    return {};
}

std::string display_text(const fs::path &path) { return platform::util::to_valid_utf8(path.native()); }

// The quotes keep commas and line breaks inside one field. csv_escape doubles the quotes within
// the value but does not add the outer pair, so the two belong together.
void quoted(std::string &line, std::string_view value) {
    line += '"';
    line += csv_escape(value);
    line += '"';
}

// A missing number leaves the column empty, which keeps it apart from a measured 0.
void number(std::string &line, std::optional<std::uint64_t> value) {
    if (value) line += std::to_string(*value);
}

}  // namespace

// ---- Reading and deleting ---------------------------------------------------

CommandResult get_history(Invocation &call) {
    auto limit = optional_count(call, "limit");
    if (!limit) return std::unexpected(limit.error());
    auto repository = open_history();
    if (!repository) return std::unexpected(repository.error());
    // Answers the bare list of records, where get_history_page sends the whole page object.
    auto page = repository->page(0, limit->value_or(DEFAULT_LIMIT), "");
    if (!page) return platform::shell::failure(std::move(page.error()));
    return reply(page->records);
}

CommandResult get_history_page(Invocation &call) {
    // The arguments are all read before the repository is opened, so a badly typed one is refused
    // without touching the storage.
    auto offset = optional_count(call, "offset");
    if (!offset) return std::unexpected(offset.error());
    auto limit = optional_count(call, "limit");
    if (!limit) return std::unexpected(limit.error());
    auto query = platform::shell::optional_arg<std::string>(call, "query");
    if (!query) return std::unexpected(query.error());
    auto repository = open_history();
    if (!repository) return std::unexpected(repository.error());
    auto page = repository->page(offset->value_or(0), limit->value_or(DEFAULT_LIMIT), query->value_or(""));
    if (!page) return platform::shell::failure(std::move(page.error()));
    return reply(*page);
}

CommandResult get_statistics(Invocation &) {
    auto repository = open_history();
    if (!repository) return std::unexpected(repository.error());
    auto snapshot = repository->statistics();
    if (!snapshot) return platform::shell::failure(std::move(snapshot.error()));
    // Sends only the stats part; get_statistics_snapshot sends the whole result of the same call.
    return reply(snapshot->stats);
}

CommandResult get_statistics_snapshot(Invocation &) {
    auto repository = open_history();
    if (!repository) return std::unexpected(repository.error());
    auto snapshot = repository->statistics();
    if (!snapshot) return platform::shell::failure(std::move(snapshot.error()));
    return reply(*snapshot);
}

CommandResult delete_history_record(Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "id");
    if (!id) return std::unexpected(id.error());
    auto repository = open_history();
    if (!repository) return std::unexpected(repository.error());
    if (auto removed = repository->remove(*id); !removed) return platform::shell::failure(std::move(removed.error()));
    // Reached only after the removal succeeded, so listeners never reload for a deletion that
    // failed.
    announce_change(call);
    return Json(nullptr);
}

CommandResult clear_history(Invocation &call) {
    auto repository = open_history();
    if (!repository) return std::unexpected(repository.error());
    // The same call as for a single record, with none in place of the id.
    if (auto removed = repository->remove(std::nullopt); !removed)
        return platform::shell::failure(std::move(removed.error()));
    announce_change(call);
    return Json(nullptr);
}

// ---- Export and the statistics image ----------------------------------------

std::string csv_escape(std::string_view value) {
    std::string text;
    if (!value.empty()) {
        // Spreadsheet programs may take a cell that begins with one of these characters for a
        // formula, and the leading apostrophe makes it text. "=1+1" becomes "'=1+1", while "a=b"
        // stays as it is because only the first character counts.
        const char first = value.front();  // every listed character is ASCII
        if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r')
            text += '\'';
    }
    for (const char c : value) {
        // CSV writes a quote inside a quoted field as two, so say "hi" becomes say ""hi"".
        if (c == '"') text += '"';
        text += c;
    }
    return text;
}

// One line per record, in the order given. The fields are written in a fixed order that has to
// match CSV_HEADER, so a new column means a change in both places. Missing texts become a quoted
// empty field, missing numbers an empty one without quotes.
std::string history_csv(const std::vector<quillory_contracts::TranscriptionRecord> &records) {
    std::string csv(CSV_HEADER);
    csv += '\n';
    for (const auto &record : records) {
        std::string line;
        quoted(line, record.timestamp);
        line += ',';
        quoted(line, record.text);
        line += ',';
        number(line, record.word_count);
        line += ',';
        number(line, record.duration_seconds);
        line += ',';
        number(line, record.transcription_ms);
        line += ',';
        quoted(line, record.model.value_or(""));
        line += ',';
        quoted(line, record.id);
        line += ',';
        quoted(line, record.corrected_text.value_or(""));
        line += ',';
        quoted(line, record.raw_text.value_or(""));
        line += ',';
        number(line, record.dictionary_revision);
        line += '\n';
        csv += line;
    }
    return csv;
}

std::string default_export_filename(std::string_view prefix, std::string_view extension) {
    // The first ten characters of an RFC 3339 time are the date, YYYY-MM-DD. It is the UTC date,
    // so around midnight it can differ from the user's local day.
    const std::string today = platform::util::rfc3339_utc(std::chrono::system_clock::now()).substr(0, 10);
    return std::string(prefix) + "-" + today + "." + std::string(extension);
}

// Has three outcomes: a path to write to, none when the user cancelled the dialog or declined the
// replacement, and an error text when the place is refused. The checks look at the path after its
// extension was corrected, because that is the file that will be written.
std::expected<std::optional<fs::path>, std::string> selected_save_path(platform::shell::Shell &,
                                                                       std::string_view title,
                                                                       std::string_view suggested_name,
                                                                       std::string_view filter_name,
                                                                       std::string_view extension) {
    auto choice = ask_for_location({std::string(title), std::string(suggested_name), std::string(filter_name),
                                    std::string(extension)});
    if (!choice) return std::optional<fs::path>();
    const auto chosen = local_path_of(*choice);
    if (!chosen) return std::unexpected(std::string(NOT_LOCAL));
    const fs::path path = with_extension(*chosen, extension);

    // The denied folders are listed in lower case with forward slashes, so the path is brought
    // into that form for the comparison only; the returned path keeps its spelling.
    std::string lowered = platform::util::ascii_lower(platform::util::to_valid_utf8(path.native()));
    std::replace(lowered.begin(), lowered.end(), '\\', '/');
    // The slashes on both sides make whole folder names match: "/home/u/.ssh/a.csv" is refused,
    // "/home/u/my.ssh/a.csv" is not.
    for (std::string_view denied : DENIED_FOLDERS)
        if (lowered.find(denied) != std::string::npos) return std::unexpected(std::string(FOLDER_NOT_ALLOWED));

    const fs::path parent = path.parent_path();
    if (parent.empty()) return std::unexpected(std::string(NO_PARENT));
    struct stat status {};
    if (::stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::unexpected(std::string(NO_FOLDER));
    // lstat looks at the entry itself and not at what it points to, so a link whose target is
    // missing is found as well.
    const bool exists = ::lstat(path.c_str(), &status) == 0;
    if (exists && S_ISLNK(status.st_mode)) return std::unexpected(std::string(SYMLINK));
    // The dialog asked about replacing the file it returned, not about the
    // one the new extension names.
    if (exists && path != *chosen && !confirm_replace(path)) return std::optional<fs::path>();
    return std::optional<fs::path>(path);
}

CommandResult export_history(Invocation &call) {
    platform::log::info(TARGET, "Export history command called");
    if (!call.shell) return platform::shell::failure("The application shell is not running");
    auto chosen = selected_save_path(*call.shell, "Export Transcription History",
                                     default_export_filename("quillory-history", "csv"), "CSV", "csv");
    if (!chosen) return platform::shell::failure(std::move(chosen.error()));
    // A cancelled export is a normal answer with an empty path and a count of 0. The history is
    // read only after this point, so cancelling costs no read.
    if (!*chosen) return Json{{"path", ""}, {"record_count", 0}};
    auto repository = open_history();
    if (!repository) return std::unexpected(repository.error());
    // Asks for one page as large as MAX_RECORDS, since the default limit would cut the export at
    // 50 records.
    auto page = repository->page(0, storage::history::MAX_RECORDS, "");
    if (!page) return platform::shell::failure(std::move(page.error()));
    if (auto written = write_chosen_file(**chosen, history_csv(page->records)); !written)
        return platform::shell::failure(std::move(written.error()));
    return Json{{"path", display_text(**chosen)}, {"record_count", page->records.size()}};
}

CommandResult save_stats_image(Invocation &call) {
    auto bytes = platform::shell::record_arg<std::vector<std::uint8_t>>(call, "bytes");
    if (!bytes) return std::unexpected(bytes.error());
    platform::log::info(TARGET, "Save stats image command called: {} bytes", bytes->size());
    // The size is tested first because std::equal reads eight bytes from the image, whatever its
    // length. Both tests come before the dialog, so the user is not asked for a place for data
    // that will be refused.
    if (bytes->size() < PNG_SIGNATURE.size() || !std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), bytes->begin()))
        return platform::shell::failure(std::string(NOT_PNG));
    if (!call.shell) return platform::shell::failure("The application shell is not running");
    auto chosen = selected_save_path(*call.shell, "Save Stats Card", default_export_filename("quillory-stats", "png"),
                                     "PNG Image", "png");
    if (!chosen) return platform::shell::failure(std::move(chosen.error()));
    if (!*chosen) return Json("");
    // A view over the image without a copy, valid as long as bytes lives. The length is given
    // because an image may contain zero bytes.
    const std::string_view content(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    if (auto written = write_chosen_file(**chosen, content); !written)
        return platform::shell::failure(std::move(written.error()));
    return Json(display_text(**chosen));
}

// ---- For other modules ------------------------------------------------------

std::expected<std::optional<std::string>, std::string> latest_history_text() {
    // Opens the repository directly and not through open_history, because callers here want plain
    // error texts and not replies for the page.
    auto repository = HistoryRepository::app();
    if (!repository) return std::unexpected(repository.error());
    auto page = repository->page(0, 1, "");
    if (!page) return std::unexpected(page.error());
    if (page->records.empty()) return std::optional<std::string>();
    auto &newest = page->records.front();
    // The corrected text wins over the recorded one when there is one. Taking the first record
    // relies on the page listing the newest first; the text can be moved out because the page is a
    // local copy.
    return std::optional<std::string>(newest.corrected_text ? std::move(*newest.corrected_text) : std::move(newest.text));
}

}  // namespace commands::statistics
