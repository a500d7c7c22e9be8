#include "contracts/vocabulary_mutation.h"

#include "contracts/detail/sha256.h"

namespace quillory_contracts {

std::string vocabulary_mutation_hash(const VocabularyMutation& mutation) {
    return detail::sha256_hex(platform::json::to_text(mutation));
}

}  // namespace quillory_contracts
