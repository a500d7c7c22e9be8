// The program's shell as push-to-talk sees it: the windows, the page's
// events, the managed capture and the launch facts the key layer reaches
// only through its AppHandle.
#pragma once

#include "utils/push_to_talk.h"

namespace platform::shell {
class Shell;
}

namespace commands::push_to_talk_app {

// A null shell has no windows and sends nothing. The shell must outlive
// every listener started with it (the program's shell lives as long as the
// process).
utils::push_to_talk::AppPtr shell_app(platform::shell::Shell *shell);

}  // namespace commands::push_to_talk_app
