#include "commands/statistics.h"

#include "storage/history.h"

namespace commands::statistics {

std::expected<std::optional<std::string>, std::string> latest_history_text() {
    auto repository = storage::history::HistoryRepository::app();
    if (!repository) return std::unexpected(repository.error());
    auto page = repository->page(0, 1, "");
    if (!page) return std::unexpected(page.error());
    if (page->records.empty()) return std::optional<std::string>();
    auto &newest = page->records.front();
    return std::optional<std::string>(newest.corrected_text ? std::move(*newest.corrected_text) : std::move(newest.text));
}

}  // namespace commands::statistics
