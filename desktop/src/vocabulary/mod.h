#pragma once
// The registry of dictionary libraries: one for the signed-out user, one per
// signed-in account, each opened at most once per process and shared until
// exit; and which of them is active.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vocabulary/v2.h"

namespace vocabulary {

using RepositoryRef = std::shared_ptr<VocabularyV2Repository>;

// The active library: the selected account's, else the signed-out one.
std::expected<RepositoryRef, std::string> v2_repository();
std::expected<RepositoryRef, std::string> local_v2_repository();
std::expected<RepositoryRef, std::string> v2_repository_for_account(const std::string& account_id);
std::expected<void, std::string> select_vocabulary_account(const std::optional<std::string>& account_id);
std::expected<std::optional<std::string>, std::string> selected_vocabulary_account();

// Lower-case hexadecimal SHA-256 of the account id: its library's folder name.
std::string account_folder_name(const std::string& account_id);
// "quillory"/"vocabulary-accounts"/<folder>/"vocabulary-v2.sqlite3" below `data_dir`.
std::filesystem::path account_database_path(const std::filesystem::path& data_dir, const std::string& account_id);
// "quillory"/"vocabulary-v2.sqlite3" below `data_dir`.
std::filesystem::path local_database_path(const std::filesystem::path& data_dir);

}  // namespace vocabulary
