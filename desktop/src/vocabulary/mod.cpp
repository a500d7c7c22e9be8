/*
 * Opens dictionary databases, hands out shared handles to them and remembers which account is
 * selected. The signed-out library sits in a once-only cell, and account libraries sit in a locked
 * map keyed by hashed folder name. v2_repository() reads the selection first and then asks one of
 * those two, and accept_suggestion() works on whatever that gives. forget_history_in() walks
 * folders on disk instead, borrowing a handle already held here where there is one. The selection
 * lock and the registry lock are taken one after the other, never nested.
 */
#include "vocabulary/mod.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/runtime/sync.h"
#include "platform/util/crypto.h"
#include "platform/util/xdg.h"
#include "vocabulary/compat.h"

namespace vocabulary {
namespace {

constexpr std::string_view NO_DATA_DIR = "Could not find data directory";

struct ActiveLibrary {
    std::shared_mutex lock;
    std::optional<std::string> account_id;
};

using AccountRepositories = platform::runtime::PoisonableMutex<std::unordered_map<std::string, RepositoryRef>>;

ActiveLibrary& ACTIVE_LIBRARY() {
    static ActiveLibrary active;
    return active;
}

AccountRepositories& ACCOUNT_REPOSITORIES() {
    static AccountRepositories repositories;
    return repositories;
}

// The signed-out library, opened on first use; `ready` tells others whether
// that happened without opening it.
struct LocalRepositoryCell {
    std::once_flag once;
    std::atomic<bool> ready{false};
    // Starts as an error because a default-constructed expected would hold a null RepositoryRef
    // and pass for success.
    std::expected<RepositoryRef, std::string> value = std::unexpected(std::string());
};

LocalRepositoryCell& V2_REPOSITORY() {
    static LocalRepositoryCell cell;
    return cell;
}

// These two names must stay equal to the literals in account_database_path() and
// local_database_path(), or forget_history_in() would look beside the libraries those functions
// place.
constexpr std::string_view DATABASE_FILE = "vocabulary-v2.sqlite3";
constexpr std::string_view ACCOUNTS_FOLDER = "vocabulary-accounts";

// A repository this process already serves for the database in `folder`,
// never opening one.
RepositoryRef cached_repository_in(const std::filesystem::path& folder) {
    auto& local = V2_REPOSITORY();
    // The test of `ready` has to come first: its acquire load pairs with the release store in
    // local_v2_repository(), and only then may `value` be read without going through the
    // once_flag. A cell that holds an error falls through to the account registry.
    if (local.ready.load(std::memory_order_acquire) && local.value &&
        (*local.value)->legacy_path().parent_path() == folder) {
        return *local.value;
    }
    auto registry = ACCOUNT_REPOSITORIES().lock();
    if (registry.poisoned()) {
        return nullptr;
    }
    for (const auto& [name, repository] : *registry) {
        (void)name;
        if (repository->legacy_path().parent_path() == folder) {
            return repository;
        }
    }
    return nullptr;
}

}  // namespace

std::string account_folder_name(const std::string& account_id) { return platform::util::sha256_hex(account_id); }

std::filesystem::path account_database_path(const std::filesystem::path& data_dir, const std::string& account_id) {
    return data_dir / "quillory" / "vocabulary-accounts" / account_folder_name(account_id) / "vocabulary-v2.sqlite3";
}

std::filesystem::path local_database_path(const std::filesystem::path& data_dir) {
    return data_dir / "quillory" / "vocabulary-v2.sqlite3";
}

std::expected<RepositoryRef, std::string> local_v2_repository() {
    // Opened once; a failure is kept and answered until the process restarts.
    auto& cell = V2_REPOSITORY();
    std::call_once(cell.once, [&cell] {
        const auto data_dir = platform::util::xdg::data_dir();
        if (!data_dir) {
            cell.value = std::unexpected(std::string(NO_DATA_DIR));
        } else {
            cell.value = VocabularyV2Repository::open(local_database_path(*data_dir));
        }
        // Set after `value` is final, on failure as well as success, so a reader that sees true
        // never meets a half-written result.
        cell.ready.store(true, std::memory_order_release);
    });
    return cell.value;
}

std::expected<RepositoryRef, std::string> v2_repository_for_account(const std::string& account_id) {
    // The length is counted in bytes: 1 to 256 are accepted, 257 is refused before anything is
    // hashed or opened.
    if (account_id.empty() || account_id.size() > 256) {
        return std::unexpected(std::string("Invalid account identifier"));
    }
    const std::string folder = account_folder_name(account_id);
    // Held until return, across the opening too, so two threads asking for the same account cannot
    // both open its database: the second waits and finds the first one's entry.
    auto registry = ACCOUNT_REPOSITORIES().lock();
    if (registry.poisoned()) {
        return std::unexpected(std::string("Dictionary account registry unavailable"));
    }
    if (auto found = registry->find(folder); found != registry->end()) {
        return found->second;
    }
    const auto data_dir = platform::util::xdg::data_dir();
    if (!data_dir) {
        return std::unexpected(std::string(NO_DATA_DIR));
    }
    auto opened = VocabularyV2Repository::open(account_database_path(*data_dir, account_id));
    // A failure is not stored, so the next call for this account tries again, unlike the
    // signed-out library, whose first failure stays.
    if (!opened) {
        return std::unexpected(opened.error());
    }
    registry->emplace(folder, *opened);
    return *opened;
}

std::expected<RepositoryRef, std::string> v2_repository() {
    auto selected = selected_vocabulary_account();
    if (!selected) {
        return std::unexpected(selected.error());
    }
    // The selection lock is already released here. A switch of account in between does not affect
    // this call, which still answers the library that was selected when it looked.
    return *selected ? v2_repository_for_account(**selected) : local_v2_repository();
}

std::expected<void, std::string> select_vocabulary_account(const std::optional<std::string>& account_id) {
    if (account_id) {
        // Opening comes before the switch, so an account whose library cannot be opened leaves the
        // previous selection in force. Passing no account skips this and selects the signed-out
        // library without opening it.
        if (auto opened = v2_repository_for_account(*account_id); !opened) {
            return std::unexpected(opened.error());
        }
    }
    auto& active = ACTIVE_LIBRARY();
    std::unique_lock lock(active.lock);
    active.account_id = account_id;
    return {};
}

std::expected<std::optional<std::string>, std::string> selected_vocabulary_account() {
    auto& active = ACTIVE_LIBRARY();
    std::shared_lock lock(active.lock);
    return active.account_id;
}

std::expected<VocabularyEntry, std::string> accept_suggestion(const std::string& id, const std::string& replacement) {
    auto repository = v2_repository();
    if (!repository) {
        return std::unexpected(repository.error());
    }
    auto snapshot = (*repository)->snapshot();
    if (!snapshot) {
        return std::unexpected(snapshot.error());
    }
    // Points into the local `snapshot`, which therefore has to outlive the mutation: the
    // suggestion's original is read again below to find the rule it became.
    const auto suggestion =
        std::find_if(snapshot->suggestions.begin(), snapshot->suggestions.end(),
                     [&](const quillory_contracts::VocabularySuggestion& candidate) { return candidate.id == id; });
    if (suggestion == snapshot->suggestions.end()) {
        return std::unexpected(std::string("Suggestion no longer exists"));
    }
    quillory_contracts::VocabularyMutationRequest request;
    request.operation_id = v2::uuid();
    // Revision and library id come from the same repository handle as the snapshot, so the request
    // names exactly the state in which the suggestion was found.
    request.expected_revision = snapshot->revision;
    request.expected_library_id = (*repository)->library_id();
    request.mutation.value = quillory_contracts::VocabularyMutation::ReviewSuggestion{id, "remember", replacement};
    auto accepted = (*repository)->mutate(std::move(request));
    if (!accepted) {
        return std::unexpected(accepted.error());
    }
    for (auto& rule : accepted->rules) {
        if (rule.original == suggestion->original) {
            return compat::entry(std::move(rule));
        }
    }
    return std::unexpected(std::string("Saved suggestion unavailable"));
}

std::expected<void, std::string> forget_history_in(const std::filesystem::path& folder,
                                                   const std::optional<std::string>& history_id) {
    namespace fs = std::filesystem;
    const std::optional<std::vector<std::string>> ids =
        history_id ? std::optional<std::vector<std::string>>(std::vector<std::string>{*history_id}) : std::nullopt;

    const fs::path database = folder / DATABASE_FILE;
    struct stat status {};
    if (::stat(database.c_str(), &status) == 0) {
        // Taking the handle already in use avoids a second connection from this process. The
        // registry lock is released again before evidence is deleted and before the recursion
        // below takes it anew.
        RepositoryRef repository = cached_repository_in(folder);
        if (!repository) {
            // A second connection to a library nobody here serves; SQLite's
            // file locks arbitrate with any other process. Closed on return.
            auto opened = VocabularyV2Repository::open(database);
            if (!opened) {
                return std::unexpected(opened.error());
            }
            repository = std::move(*opened);
        }
        if (auto deleted = repository->delete_evidence(ids); !deleted) {
            return deleted;
        }
    }

    const fs::path accounts = folder / ACCOUNTS_FOLDER;
    std::error_code failed;
    if (fs::is_directory(accounts, failed)) {
        fs::directory_iterator entries(accounts, failed);
        if (failed) {
            return std::unexpected(std::string("Could not inspect account dictionaries"));
        }
        for (; entries != fs::directory_iterator(); entries.increment(failed)) {
            // symlink_status() does not follow links, so a link to a directory is skipped and the
            // walk stays inside the accounts folder.
            const auto type = entries->symlink_status(failed);
            if (failed) {
                return std::unexpected(std::string("Could not inspect account dictionary type"));
            }
            if (!fs::is_directory(type)) {
                continue;
            }
            // The first failure ends the walk. Libraries handled before it keep their deletions,
            // and the legacy files of this folder are not blanked.
            if (auto forgotten = forget_history_in(entries->path(), history_id); !forgotten) {
                return forgotten;
            }
        }
        // A failed increment turns the iterator into the end iterator and leaves the loop quietly,
        // so the error has to be checked once more here.
        if (failed) {
            return std::unexpected(std::string("Could not inspect account dictionary"));
        }
    }

    // A folder that does not exist has no legacy files to blank, which counts as success.
    if (::stat(folder.c_str(), &status) != 0 && errno == ENOENT) {
        return {};
    }
    return v2::blank_legacy_learning_files(folder, {"Could not inspect dictionary recovery files",
                                                    "Could not inspect dictionary recovery entry",
                                                    "Could not inspect recovery file"});
}

}  // namespace vocabulary
