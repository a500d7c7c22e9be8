// Command failure reporting hands a full disk to the durable-write layer's
// disk-full bookkeeping (storage::io::report_no_space). Tests may replace
// the receiver to observe the hand-over.
#pragma once

#include <functional>
#include <string_view>

namespace observability::detail {

void report_no_space(std::string_view area);
// An empty function restores the durable-write layer as the receiver.
void set_no_space_reporter(std::function<void(std::string_view area)> reporter);

}  // namespace observability::detail
