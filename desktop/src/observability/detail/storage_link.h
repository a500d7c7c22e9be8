// The disk-full bookkeeping of the durable-write layer
// (storage::io::report_no_space) lives above this module and reports through
// it: start-up registers it here. Until then a disk-full command failure only
// leaves its breadcrumb.
#pragma once

#include <functional>
#include <string_view>

namespace observability::detail {

void report_no_space(std::string_view area);
void set_no_space_reporter(std::function<void(std::string_view area)> reporter);

}  // namespace observability::detail
