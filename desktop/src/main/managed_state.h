// Shared states of the shell that commands receive by type.
#pragma once

#include <atomic>
#include <string>

namespace app_main {

// True lets the next exit request through; quit paths set it, the
// run-event handler swaps it back.
struct ExitControl {
    std::atomic<bool> allow_exit{false};
};

struct ApiBaseUrl {
    std::string value;
};

}  // namespace app_main
