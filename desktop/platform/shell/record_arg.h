// A command's named argument read with the strict record reader, for the
// records and enumerations of the contracts (platform/json/record.h). It
// sits beside the shell's own argument readers (invocation.h) and refuses
// in their words, but in a header of its own: only the commands that take
// a record need the record reader.
#pragma once

#include "platform/json/record.h"
#include "platform/shell/invocation.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform::shell {

template <class T>
std::expected<T, Json> record_arg(const Invocation &call, std::string_view key) {
    auto found = detail::lookup(call, key);
    if (!found) return std::unexpected(found.error());
    if (!*found)
        return std::unexpected(
                Json(invalid_args(call.command, key, "command " + call.command + " missing required key " + std::string(key))));
    auto value = platform::json::from_value<T>(**found);
    if (!value) return std::unexpected(Json(invalid_args(call.command, key, value.error())));
    return std::move(*value);
}

}  // namespace platform::shell
