/*
 * Turns a mutation into its JSON text and hashes that with SHA-256.
 */
#include "contracts/vocabulary_mutation.h"

#include "platform/util/crypto.h"

namespace quillory_contracts {

std::string vocabulary_mutation_hash(const VocabularyMutation& mutation) {
    return platform::util::sha256_hex(platform::json::to_text(mutation));
}

}  // namespace quillory_contracts
