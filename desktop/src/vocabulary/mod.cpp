#include "vocabulary/mod.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/runtime/sync.h"
#include "platform/util/crypto.h"
#include "platform/util/xdg.h"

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
    static const std::expected<RepositoryRef, std::string> V2_REPOSITORY =
        []() -> std::expected<RepositoryRef, std::string> {
        const auto data_dir = platform::util::xdg::data_dir();
        if (!data_dir) {
            return std::unexpected(std::string(NO_DATA_DIR));
        }
        return VocabularyV2Repository::open(local_database_path(*data_dir));
    }();
    return V2_REPOSITORY;
}

std::expected<RepositoryRef, std::string> v2_repository_for_account(const std::string& account_id) {
    if (account_id.empty() || account_id.size() > 256) {
        return std::unexpected(std::string("Invalid account identifier"));
    }
    const std::string folder = account_folder_name(account_id);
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
    return *selected ? v2_repository_for_account(**selected) : local_v2_repository();
}

std::expected<void, std::string> select_vocabulary_account(const std::optional<std::string>& account_id) {
    if (account_id) {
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

}  // namespace vocabulary
