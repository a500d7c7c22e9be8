/*
 * Answers the page's dictionary commands: it parses the arguments, obtains the active library and
 * turns the result or error text into JSON. The older commands check that a library is there and
 * then work through LegacyFacade, while the newer ones call the repository directly. Changes built
 * here carry the revision of the snapshot they were based on, so a library that has moved on
 * refuses them. Two of the commands also announce the new revision to the page with an event. The
 * file export writes a temporary file next to the target and renames it over the target as its
 * last step.
 */
#include "commands/vocabulary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "commands/statistics.h"
#include "platform/shell/record_arg.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "storage/io.h"
#include "vocabulary/audit.h"
#include "vocabulary/compat.h"
#include "vocabulary/mod.h"

namespace commands::vocabulary {
namespace {

namespace fs = std::filesystem;
using ::vocabulary::RepositoryRef;
using ::vocabulary::compat::LegacyFacade;
using platform::shell::Json;
using quillory_contracts::VocabularyContext;
using quillory_contracts::VocabularyMutation;
using quillory_contracts::VocabularyMutationRequest;
using quillory_contracts::VocabularyQuery;
using quillory_contracts::VocabularyRule;
using quillory_contracts::VocabularySnapshot;

constexpr std::string_view RETRY_PREFERENCE = "Dictionary changed; retry this preference update";
constexpr std::string_view UNSUPPORTED_EXPORT = "Unsupported export format";
constexpr std::string_view INVALID_EXPORT_FOLDER = "Invalid export folder.";
// The promise about the existing file holds because write_export touches the target only with its
// final rename.
constexpr std::string_view EXPORT_FAILED = "Could not save dictionary export. Existing file preserved.";
// Total number of tries, the first one included.
constexpr int PREFERENCE_ATTEMPTS = 3;

std::unexpected<Json> failure(std::string text) { return std::unexpected(Json(std::move(text))); }

// A record as the page receives it.
template <class T>
Json reply(const T &value) {
    return platform::json::to_page_value(value);
}

// Turns a library result into a reply: the value as a page record, or the error text as a JSON
// string.
template <class T>
CommandResult answer(std::expected<T, std::string> result) {
    if (!result) return failure(std::move(result.error()));
    return reply(*result);
}

// Fetches the library anew for a command instead of keeping it between calls, and converts a
// failure into the JSON form the commands return.
std::expected<RepositoryRef, Json> active_library() {
    auto repository = ::vocabulary::v2_repository();
    if (!repository) return failure(std::move(repository.error()));
    return std::move(*repository);
}

// Best effort: without a shell there is nobody to tell, and a failed send is ignored because the
// change is already stored by then.
void emit_revision(const Invocation &call, std::uint64_t revision) {
    if (call.shell) (void)call.shell->emit("vocabulary-changed", Json{{"revision", revision}});
}

// Ties a change to the state it was made from. If the snapshot has revision 7 and somebody else
// brings the library to 8 first, the request still expects 7 and is refused instead of overwriting
// that change. The operation id is new for each request.
VocabularyMutationRequest request_for(const VocabularySnapshot &snapshot, std::optional<std::string> library_id,
                                      VocabularyMutation::Variant mutation) {
    VocabularyMutationRequest request;
    request.operation_id = ::vocabulary::v2::uuid();
    request.expected_revision = snapshot.revision;
    request.expected_library_id = std::move(library_id);
    request.mutation.value = std::move(mutation);
    return request;
}

// Dismissal is a review with the decision "never". It takes a fresh snapshot, so it can be called
// repeatedly although earlier calls change the revision, but it does not retry when another writer
// gets in between.
std::expected<void, std::string> dismiss(::vocabulary::VocabularyV2Repository &library, const std::string &id) {
    auto snapshot = library.snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    auto request = request_for(*snapshot, library.library_id(),
                               VocabularyMutation::ReviewSuggestion{id, "never", std::nullopt});
    auto applied = library.mutate(std::move(request));
    if (!applied) return std::unexpected(applied.error());
    return {};
}

// The legacy commands check that a library is there, then let the facade
// reach it.
template <class Operation>
CommandResult legacy(Operation &&operation) {
    // Only the presence of a library matters here; the handle is dropped before the operation
    // runs, and a failure keeps the facade from being called at all.
    if (auto library = active_library(); !library) return std::unexpected(library.error());
    return answer(operation());
}

// Writes the whole document to a temporary file, syncs and closes it, and only then renames it to
// the target. A failure in any step gives the same text and leaves a file already at the target as
// it was. The injected_fault calls let the individual steps be made to fail on purpose.
std::expected<void, std::string> write_export(const fs::path &folder, const fs::path &target,
                                              std::string_view document) {
    using storage::io::FaultPoint;
    // Placed in the target's own folder because rename cannot move a file between file systems;
    // the unique id keeps two exports into one folder apart.
    const fs::path temporary = folder / (".quillory-export-" + ::vocabulary::v2::uuid() + ".tmp");
    int fd = -1;
    // A non-zero result is an error number that stands in for a failed open: fd stays at -1 and
    // the test below handles both cases alike.
    if (int error = storage::io::injected_fault(FaultPoint::OpenTemporary, temporary)) {
        errno = error;
    } else {
        // O_EXCL refuses a name that already exists instead of writing into that file. The mode
        // gives access to the owner alone, and the exported file keeps it since rename does not
        // change permissions.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return std::unexpected(std::string(EXPORT_FAILED));
    // Created only after the open succeeded, so a failed open cannot lead to the removal of a file
    // this call did not create.
    storage::io::TmpFileGuard remove_on_failure(temporary);
    bool written = true;
    // write may take less than it was offered: if 4096 of 10000 bytes are accepted, the next round
    // goes on at byte 4096. An empty document skips the loop and yields an empty file.
    for (std::size_t done = 0; written && done < document.size();) {
        if (storage::io::injected_fault(FaultPoint::Write, temporary)) {
            written = false;
            break;
        }
        const ssize_t n = ::write(fd, document.data() + done, document.size() - done);
        // A signal interrupted the call before anything was written, so the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too; without progress the loop would otherwise repeat for ever.
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written && storage::io::injected_fault(FaultPoint::SyncFile, temporary)) written = false;
    // Syncing before the rename keeps the target name from pointing at data that has not reached
    // the disk after a crash. An interrupted call is repeated, while any other error clears the
    // flag and so ends the loop.
    while (written && ::fsync(fd) != 0) {
        if (errno != EINTR) written = false;
    }
    // Runs on the failure paths as well, so the descriptor is not leaked. An error at close can be
    // the first sign of a failed write and therefore blocks the rename.
    if (::close(fd) != 0) written = false;
    if (written && storage::io::injected_fault(FaultPoint::Rename, target)) written = false;
    // The test on the flag comes first, so an incomplete file is never renamed. rename replaces an
    // existing target in one step: a reader finds either the old or the new document, not a
    // partial one.
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0)
        return std::unexpected(std::string(EXPORT_FAILED));
    // After the rename the temporary name no longer exists, so there is nothing left to clean up.
    remove_on_failure.disarm();
    return {};
}

}  // namespace

CommandResult vocabulary_list(Invocation &) { return legacy([] { return LegacyFacade::list(); }); }

CommandResult vocabulary_auto_detected_entries(Invocation &) {
    return legacy([]() -> std::expected<std::vector<::vocabulary::VocabularyEntry>, std::string> {
        auto entries = LegacyFacade::list();
        // A failed listing is returned as it is; filtering it would dereference a value that is
        // not there.
        if (!entries) return entries;
        std::erase_if(*entries, [](const auto &entry) { return !::vocabulary::audit::is_auto_detected_entry(entry); });
        return entries;
    });
}

CommandResult vocabulary_suspicious_entries(Invocation &) {
    return legacy([] { return LegacyFacade::suspicious_entries(); });
}

CommandResult vocabulary_suspicious_summary(Invocation &) {
    return legacy([] { return LegacyFacade::suspicious_summary(); });
}

CommandResult vocabulary_upsert(Invocation &call) {
    auto input = platform::shell::record_arg<::vocabulary::compat::UpsertVocabularyInput>(call, "input");
    if (!input) return std::unexpected(input.error());
    // The input is moved into the facade, which is fine because the operation runs once, and
    // before this function returns.
    return legacy([&] { return LegacyFacade::upsert_with_metadata(std::move(*input), std::nullopt); });
}

// Spelled out instead of going through the shared helper because the page gets null here, not the
// value the mutation returns.
CommandResult vocabulary_remove(Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "id");
    if (!id) return std::unexpected(id.error());
    if (auto library = active_library(); !library) return std::unexpected(library.error());
    VocabularyMutation mutation;
    // The mutation takes a list of ids; the inner braces make one with a single entry.
    mutation.value = VocabularyMutation::Delete{{*id}};
    auto removed = LegacyFacade::mutate(std::move(mutation));
    if (!removed) return failure(std::move(removed.error()));
    return Json(nullptr);
}

CommandResult vocabulary_remove_auto_detected_entries(Invocation &) {
    return legacy([] { return LegacyFacade::remove_auto_detected_entries(); });
}

CommandResult vocabulary_mark_suspicious_entries_reviewed(Invocation &call) {
    auto risk = platform::shell::optional_arg<std::string>(call, "risk");
    if (!risk) return std::unexpected(risk.error());
    // Without a risk argument the facade receives an empty optional; the choice of entries is left
    // to it.
    return legacy([&] { return LegacyFacade::mark_suspicious_entries_reviewed(*risk); });
}

CommandResult vocabulary_remove_suspicious_entries(Invocation &call) {
    auto risk = platform::shell::optional_arg<std::string>(call, "risk");
    if (!risk) return std::unexpected(risk.error());
    return legacy([&] { return LegacyFacade::remove_suspicious_entries(*risk); });
}

CommandResult get_dictionary_enabled(Invocation &) {
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    auto snapshot = (*library)->snapshot();
    if (!snapshot) return failure(std::move(snapshot.error()));
    return Json(snapshot->preferences.corrections_enabled);
}

// Reads the preferences, changes one field and writes them back. Since another change may arrive
// between reading and writing, the whole sequence is tried up to three times.
CommandResult set_dictionary_enabled(Invocation &call) {
    auto enabled = platform::shell::arg<bool>(call, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    for (int attempt = 0; attempt < PREFERENCE_ATTEMPTS; ++attempt) {
        // Taken anew in every round: it brings the current revision, and other preferences changed
        // in the meantime are carried over rather than reset.
        auto snapshot = (*library)->snapshot();
        if (!snapshot) return failure(std::move(snapshot.error()));
        auto preferences = snapshot->preferences;
        preferences.corrections_enabled = *enabled;
        auto applied = (*library)->mutate(
            request_for(*snapshot, std::nullopt, VocabularyMutation::SetPreferences{preferences}));
        if (applied) {
            emit_revision(call, applied->revision);
            return Json(nullptr);
        }
        const std::string &text = applied.error();
        // Only a revision conflict, known by the 28 characters its text starts with, is worth
        // another round; any other error would not be cured by a new snapshot and is returned at
        // once.
        if (text.size() < 28 || !text.starts_with("VOCABULARY_REVISION_CONFLICT")) return failure(text);
    }
    // Reached after three conflicts in a row, with the preference unchanged by this call.
    return failure(std::string(RETRY_PREFERENCE));
}

// Presents pending suggestions in the older record form, filling fields from the snapshot where it
// has a counterpart and with fixed values elsewhere.
CommandResult vocabulary_suggestions(Invocation &) {
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    auto snapshot = (*library)->snapshot();
    if (!snapshot) return failure(std::move(snapshot.error()));
    std::vector<detection::suggestions::DictionarySuggestion> pending;
    for (const auto &suggestion : snapshot->suggestions) {
        if (suggestion.state != quillory_contracts::suggestion_state::pending) continue;
        detection::suggestions::DictionarySuggestion legacy_form;
        legacy_form.id = suggestion.id;
        legacy_form.detected_word = suggestion.original;
        legacy_form.suggested_replacement = suggestion.replacement;
        // Confidence and reason are the same for all entries, so a caller cannot rank or group
        // suggestions by them.
        legacy_form.confidence = 0.0f;
        legacy_form.reason = detection::suggestions::SuggestionReason::frequent_unknown_term;
        // The older record counts in 32 bits. Larger counts stop at the maximum: 5,000,000,000
        // becomes 4,294,967,295, where a plain cast would wrap round to 705,032,704.
        legacy_form.occurrence_count = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(suggestion.occurrences, std::numeric_limits<std::uint32_t>::max()));
        // Both times are taken from last_seen, so they are equal in this reply and say nothing
        // about how long a term has been around.
        legacy_form.first_seen = suggestion.last_seen;
        legacy_form.last_seen = suggestion.last_seen;
        pending.push_back(std::move(legacy_form));
    }
    return reply(pending);
}

CommandResult vocabulary_accept_suggestion(Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "id");
    if (!id) return std::unexpected(id.error());
    auto replacement = platform::shell::arg<std::string>(call, "replacement");
    if (!replacement) return std::unexpected(replacement.error());
    // Accepting goes through the vocabulary module's own function, so no library handle or
    // revision is needed here.
    return answer(::vocabulary::accept_suggestion(*id, *replacement));
}

CommandResult vocabulary_dismiss_suggestion(Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "id");
    if (!id) return std::unexpected(id.error());
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    return platform::shell::answer(dismiss(**library, *id));
}

// Works through the suggestions that are pending at the start; one that arrives during the loop is
// left for a later call.
CommandResult vocabulary_dismiss_all_suggestions(Invocation &) {
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    auto snapshot = (*library)->snapshot();
    if (!snapshot) return failure(std::move(snapshot.error()));
    for (const auto &suggestion : snapshot->suggestions) {
        if (suggestion.state != quillory_contracts::suggestion_state::pending) continue;
        // Each dismissal reads its own snapshot because the revision of the one being walked is
        // outdated after the first change. A failure stops the loop, and the dismissals made
        // before it stay in place.
        if (auto dismissed = dismiss(**library, suggestion.id); !dismissed) return failure(dismissed.error());
    }
    return Json(nullptr);
}

CommandResult vocabulary_snapshot(Invocation &) {
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    return answer((*library)->snapshot());
}

// Applies a change the page has built itself. The page supplies the expected revision, so a
// conflict is passed back to it and not retried here.
CommandResult vocabulary_mutate(Invocation &call) {
    auto request = platform::shell::record_arg<VocabularyMutationRequest>(call, "request");
    if (!request) return std::unexpected(request.error());
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    // The request must name the library it was made for. A missing id is refused like a wrong one,
    // so a change meant for one library cannot land in another that has become active since.
    if (!request->expected_library_id || *request->expected_library_id != (*library)->library_id())
        return failure(std::string(::vocabulary::v2::LIBRARY_CONFLICT));
    auto applied = (*library)->mutate(std::move(*request));
    if (!applied) return failure(std::move(applied.error()));
    // Announced only after the mutation succeeded, with the revision it produced.
    emit_revision(call, applied->revision);
    return reply(*applied);
}

CommandResult vocabulary_preview(Invocation &call) {
    auto text = platform::shell::arg<std::string>(call, "text");
    if (!text) return std::unexpected(text.error());
    auto context = platform::shell::record_arg<VocabularyContext>(call, "context");
    if (!context) return std::unexpected(context.error());
    std::optional<VocabularyRule> draft;
    // The raw argument is looked up first to tell a draft that is absent or null, which is
    // allowed, from one that is present but malformed, which is an error.
    auto found = platform::shell::detail::lookup(call, "draftRule");
    if (!found) return std::unexpected(found.error());
    if (*found && !(*found)->is_null()) {
        auto rule = platform::shell::record_arg<VocabularyRule>(call, "draftRule");
        if (!rule) return std::unexpected(rule.error());
        draft = std::move(*rule);
    }
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    return answer((*library)->preview(*text, *context, std::move(draft)));
}

CommandResult vocabulary_import_preview(Invocation &call) {
    auto format = platform::shell::arg<std::string>(call, "format");
    if (!format) return std::unexpected(format.error());
    auto content = platform::shell::arg<std::string>(call, "content");
    if (!content) return std::unexpected(content.error());
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    // The arguments are passed with the content first, the reverse of the order in which they are
    // read; both are strings, so a swap would compile unnoticed.
    return answer((*library)->import_preview(*content, *format));
}

CommandResult vocabulary_export(Invocation &call) {
    auto format = platform::shell::arg<std::string>(call, "format");
    if (!format) return std::unexpected(format.error());
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    // The format is not checked here; an error from the library about it goes to the page as it
    // is.
    auto document = (*library)->export_text(*format);
    if (!document) return failure(std::move(document.error()));
    return Json(std::move(*document));
}

CommandResult vocabulary_export_file(Invocation &call) {
    auto format = platform::shell::arg<std::string>(call, "format");
    if (!format) return std::unexpected(format.error());
    // Checked before anything else because the format also becomes the file extension and the
    // filter of the save dialog.
    if (*format != "csv" && *format != "json") return failure(std::string(UNSUPPORTED_EXPORT));
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    // Made before the dialog opens, so a failing export does not first ask for a file name. The
    // saved content is therefore the state before the dialog; changes made while it is open are
    // not in it.
    auto document = (*library)->export_text(*format);
    if (!document) return failure(std::move(document.error()));
    if (!call.shell) return failure("The application shell is not running");

    // The first ten characters of the timestamp are the date as YYYY-MM-DD. It is the UTC date,
    // which near midnight can differ from the local one.
    const std::string today = platform::util::rfc3339_utc(std::chrono::system_clock::now()).substr(0, 10);
    auto chosen = statistics::selected_save_path(*call.shell, "Export dictionary",
                                                 "quillory-dictionary-" + today + "." + *format, "Dictionary", *format);
    if (!chosen) return failure(std::move(chosen.error()));
    // The dialog worked but gave no path; this is answered with null, not an error, and nothing is
    // written.
    if (!*chosen) return Json(nullptr);
    const fs::path &path = **chosen;
    const fs::path folder = path.parent_path();
    // A bare file name such as "words.csv" has an empty parent path, and the temporary file needs
    // a known folder, so it is refused.
    if (folder.empty()) return failure(std::string(INVALID_EXPORT_FOLDER));
    if (auto saved = write_export(folder, path, *document); !saved) return failure(std::move(saved.error()));
    // A path on disk may hold bytes that are not valid UTF-8, which a JSON string cannot carry.
    // The returned text is then meant for display and may differ from the real name.
    return Json(platform::util::to_valid_utf8(path.native()));
}

CommandResult vocabulary_query(Invocation &call) {
    auto query = platform::shell::record_arg<VocabularyQuery>(call, "request");
    if (!query) return std::unexpected(query.error());
    auto library = active_library();
    if (!library) return std::unexpected(library.error());
    // Reads only, so neither a revision check nor a change event is involved.
    return answer((*library)->query(std::move(*query)));
}

}  // namespace commands::vocabulary
