#pragma once
// The structured error that commands answer the page with.
//
// Written as JSON text inside other records (ModelOperation) and, with the
// same members in the same order, as a generic value for a command's failure
// value: platform::json::to_ordered_value(error).

#include <string>

#include "platform/json/record.h"

namespace quillory_contracts {

// What the page can offer after an error.
enum class Recovery { retry, reauthenticate, resolve_locally, none };

inline auto json_schema(platform::json::Tag<Recovery>) {
    return platform::json::enumeration<Recovery>("Recovery",
        {{Recovery::retry, "retry"},
         {Recovery::reauthenticate, "reauthenticate"},
         {Recovery::resolve_locally, "resolve-locally"},
         {Recovery::none, "none"}});
}

struct NativeError {
    std::string code;  // upper case with underscores, e.g. "MODEL_UNKNOWN"
    std::string message;
    Recovery recovery = Recovery::none;
    bool operator==(const NativeError&) const = default;
};

inline auto json_schema(platform::json::Tag<NativeError>) {
    using namespace platform::json;
    return record<NativeError>("NativeError",
        field("code", &NativeError::code),
        field("message", &NativeError::message),
        field("recovery", &NativeError::recovery));
}

}  // namespace quillory_contracts
