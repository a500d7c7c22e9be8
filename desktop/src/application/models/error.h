// The errors of the model area: every code carries the recovery the page
// offers for it.
#pragma once

#include "contracts/native_error.h"

#include <string>
#include <string_view>

namespace application::models {

using quillory_contracts::NativeError;
using quillory_contracts::Recovery;

Recovery recovery_for(std::string_view code);
NativeError error(std::string_view code, std::string_view message);
// A text carrying "STORAGE_FULL: " becomes "STORAGE_FULL" with the rest of
// the text; any other keeps `code` and the whole text.
NativeError storage_error(std::string_view code, std::string_view message);

inline constexpr std::string_view STORAGE_FULL_MARKER = "STORAGE_FULL: ";

}  // namespace application::models
