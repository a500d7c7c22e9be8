#include "observability/task_local.h"

#include <asio/detail/call_stack.hpp>
#include <asio/detail/strand_executor_service.hpp>

namespace observability::task_local {
namespace {

thread_local Frame *installed = nullptr;
thread_local const void *installed_strand = nullptr;

// The strand whose handlers this thread is running now (innermost first).
// A handler of another task may run inline beneath one of ours (a dispatch
// to an idle strand runs at once on the calling thread); it runs under its
// own strand, so comparing strands keeps our frame away from it.
const void *innermost_strand() {
    return asio::detail::call_stack<asio::detail::strand_executor_service::strand_impl>::top();
}

}  // namespace

Frame *current_frame() { return installed && innermost_strand() == installed_strand ? installed : nullptr; }

Install::Install(Frame *frame) : previous_(installed), previous_strand_(installed_strand) {
    installed = frame;
    installed_strand = innermost_strand();
}

Install::~Install() {
    installed = previous_;
    installed_strand = previous_strand_;
}

}  // namespace observability::task_local
