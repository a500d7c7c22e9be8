#include "main/run.h"

#include "main/invoke_handler.h"
#include "webview_policy/webview_policy.h"

#include <cstdio>
#include <exception>

namespace app_main {

int run(const RunHooks &hooks) {
    platform::shell::AppContext context = platform::shell::generate_context();
    const auto definitions = webview_policy::prepare_context(context);
    try {
        platform::shell::Shell shell(std::move(context));
        shell.set_navigation_hook(webview_policy::plugin().on_navigation);
        shell.set_invoke_handler([](platform::shell::Invocation &call) { return invoke_handler(call); });
        if (hooks.before_windows) hooks.before_windows(shell);
        if (auto created = webview_policy::create_configured_windows(shell, definitions); !created) {
            std::fprintf(stderr, "[quillory] could not create the windows: %s\n", created.error().c_str());
            return 1;
        }
        // Until the tray and exit control exist, closing the dashboard ends the program.
        if (platform::shell::Window *dashboard = shell.window("dashboard"))
            dashboard->set_close_requested_handler([&shell]() {
                shell.exit(0);
                return false;
            });
        if (hooks.after_windows) hooks.after_windows(shell);
        return shell.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[quillory] could not start the application shell: %s\n", e.what());
        return 1;
    }
}

}  // namespace app_main
