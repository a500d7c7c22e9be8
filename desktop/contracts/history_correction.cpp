/*
 * Hashes the request's typed values after writing them out again, never the received text.
 */
#include "contracts/history_correction.h"

#include "platform/util/crypto.h"

namespace quillory_contracts {

std::string history_correction_request_hash(const HistoryCorrectionRequest& request) {
    return platform::util::sha256_hex(platform::json::to_text(request));
}

}  // namespace quillory_contracts
