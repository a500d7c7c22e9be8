#include "contracts/vocabulary_views.h"

namespace quillory_contracts {

std::optional<std::uint64_t> next_page_offset(std::uint64_t offset, std::uint64_t limit, std::uint64_t total) {
    // offset + limit may not fit: then no page can follow anyway.
    if (limit > total || offset >= total - limit) {
        return std::nullopt;
    }
    return offset + limit;
}

}  // namespace quillory_contracts
