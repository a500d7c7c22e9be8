#include "contracts/history_correction.h"

#include "contracts/detail/sha256.h"

namespace quillory_contracts {

std::string history_correction_request_hash(const HistoryCorrectionRequest& request) {
    return detail::sha256_hex(platform::json::to_text(request));
}

}  // namespace quillory_contracts
