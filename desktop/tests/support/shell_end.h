// The end of a test process's own shell, in the program's order: the
// background work stops while the shell still stands (a task may still be
// sending an event through it, or waiting on something the shell or its
// X server answers), then the shell goes. The suite's process end
// (process_end.cpp) stops the work again, which is then a no-op.
#pragma once

#include "main/run.h"
#include "platform/shell/shell.h"

#include <memory>

namespace test_support {

inline void end_shell(std::unique_ptr<platform::shell::Shell> &shell) {
    app_main::stop_background_work();
    shell.reset();
}

}  // namespace test_support
