#pragma once

#include "platform/shell/context.h"

#include <string>
#include <string_view>

namespace platform::shell {

// Whether a page shown in window `label` may invoke `command`. An explicit
// denial wins over any grant; a page that is not the program's own
// (`local` false) gets nothing; a name in no list is refused.
bool admits(const AccessTable &table, std::string_view command, std::string_view label, bool local);

// The answer to a refused call.
std::string acl_refusal(std::string_view command);

}  // namespace platform::shell
