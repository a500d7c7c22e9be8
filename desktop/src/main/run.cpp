#include "main/run.h"

#include "analytics/analytics.h"
#include "audio/cue.h"
#include "auth/service.h"
#include "commands/app.h"
#include "injection/linux.h"
#include "main/app_main_internal.h"
#include "main/crash_reporting.h"
#include "main/global_shortcut.h"
#include "main/invoke_handler.h"
#include "main/setup.h"
#include "platform/crash_relay/relay.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/single_instance.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread_group.h"
#include "platform/secret/secret.h"
#include "platform/shell/main_thread.h"
#include "platform/updater/plugin.h"
#include "startup/configuration.h"
#include "startup/linux_runtime.h"
#include "startup/telemetry.h"
#include "transcription/latency.h"
#include "utils/push_to_talk/linux.h"
#include "webview_policy/webview_policy.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace app_main {
namespace {

using detail::TARGET;
constexpr size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

std::optional<std::string> env_value(const char *name) {
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The self-update plug-in's endpoint and key come from the context; it
// replaces a file only when this process runs from an AppImage.
platform::updater::Settings updater_settings(const platform::shell::AppContext &context, const RunHooks &hooks) {
    platform::updater::Settings settings;
    const auto plugin = context.plugins.find("updater");
    if (plugin != context.plugins.end() && plugin->is_object()) {
        const auto endpoints = plugin->value("endpoints", platform::shell::Json::array());
        if (endpoints.is_array() && !endpoints.empty() && endpoints[0].is_string())
            settings.manifest_url = endpoints[0].get<std::string>();
        settings.public_key = plugin->value("pubkey", "");
    }
    settings.current_version = context.version;
    const commands::app::LaunchInfo launch = commands::app::launch_info();
    if (const auto executable = platform::desktop::current_executable())
        if (const auto run = commands::app::linux_relaunch::AppImageRun::detect(launch.appimage, launch.appdir,
                                                                                *executable))
            settings.appimage = run->appimage;
    if (hooks.updater_settings) hooks.updater_settings(settings);
    return settings;
}

// Builds the generated application context on a thread with an 8 MiB
// stack; ends the process with 101 when building it fails there.
platform::shell::AppContext build_context() {
    struct Job {
        platform::shell::AppContext context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_BYTES);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void *data) -> void * {
            pthread_setname_np(pthread_self(), "app-context");
            auto *j = static_cast<Job *>(data);
            try {
                j->context = platform::shell::generate_context();
            } catch (...) {
                j->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::exit(101);
    }
    return std::move(job.context);
}

// Stops the background work when it goes, however its scope ends (a return,
// the loop's end, an exception out of the shell): no thread of the
// program's own outlives run(). The exit sequence does nothing the second
// time.
struct BackgroundWorkStops {
    BackgroundWorkStops() = default;
    BackgroundWorkStops(const BackgroundWorkStops &) = delete;
    BackgroundWorkStops &operator=(const BackgroundWorkStops &) = delete;
    ~BackgroundWorkStops() { stop_background_work(); }
};

std::string current_dir() {
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    return error ? std::string() : cwd.string();
}

}  // namespace

void install_logger() {
    static std::atomic<bool> installed{false};
    std::string error = installed.exchange(true) ? std::string("a process-wide logger is already installed")
                                                 : platform::log::init();
    if (!error.empty())
        std::fprintf(stderr, "[quillory] logger init failed (%s); continuing with stderr only\n", error.c_str());
}

int run(int argc, char **argv, const RunHooks &hooks) {
    startup::linux_runtime::configure_appimage_display();
    // The engine's painting is this program's choice: a browser it opens
    // for the user paints as it would anywhere else.
    if (startup::linux_runtime::configure_webview_painting())
        platform::shell::keep_from_opened_applications(startup::linux_runtime::CPU_PAINTING_VARIABLE);
    if (startup::linux_runtime::configure_software_rasterizer())
        platform::shell::keep_from_opened_applications(startup::linux_runtime::RASTERIZER_THREADS_VARIABLE);
    if (startup::linux_runtime::configure_ggml_crash_handling())
        platform::shell::keep_from_opened_applications(startup::linux_runtime::GGML_BACKTRACE_VARIABLE);
    startup::linux_runtime::configure_default_thread_stack();
    install_logger();
    // Every way out of the run below ends here, the shell's own included;
    // the shell ends its part while it still stands (inside its scope).
    const BackgroundWorkStops on_every_way_out;
    // Records reach crash reporting once its client runs, just below.
    startup::telemetry::attach_to_log();
    platform::log::info(TARGET, "Starting Quillory Desktop");

    // Started before the scheme and base URLs are checked, so their
    // failures are reported too; the guard lives until the run ends.
    const platform::crash::ClientGuard crash_guard = start_crash_reporting(hooks.crash_ca_file);

    const std::string scheme = startup::configuration::resolve_auth_protocol();
    const std::string api_base_url =
        hooks.api_base_url ? *hooks.api_base_url
                           : startup::configuration::resolve_configured_url(
                                 "VITE_API_URL", startup::configuration::PRODUCTION_API_ORIGIN,
                                 startup::configuration::ALLOWED_API_ORIGINS);
    const std::string web_base_url =
        hooks.web_base_url ? *hooks.web_base_url
                           : startup::configuration::resolve_configured_url(
                                 "VITE_WEB_URL", startup::configuration::PRODUCTION_WEB_ORIGIN,
                                 startup::configuration::ALLOWED_WEB_ORIGINS);

    auto account = std::make_shared<auth::SharedAuthService>(api_base_url, web_base_url);

    platform::shell::AppContext context = build_context();
    auto definitions = webview_policy::prepare_context(context);

    std::vector<std::string> args(argv, argv + argc);
    commands::app::set_launch_info({args, env_value("APPIMAGE"), env_value("APPDIR")});

    // One instance per user: a later launch hands its arguments over and
    // ends before it opens the display.
    // A launch handed over before setup has run is kept and treated once it
    // has: the later one already ended, trusting it was heard.
    platform::shell::Shell *running_shell = nullptr;
    struct HandedOver {
        std::mutex mutex;
        bool ready = false;
        std::vector<platform::desktop::SecondLaunch> waiting;
    } handed_over;
    auto treat = [&running_shell, scheme](platform::desktop::SecondLaunch launch) {
        platform::shell::post_to_main([&running_shell, scheme, launch = std::move(launch)]() {
            if (running_shell) on_second_instance(*running_shell, scheme, launch);
        });
    };
    auto claim = platform::desktop::SingleInstance::claim(
        platform::desktop::SingleInstance::default_folder(context.identifier), {args, current_dir()},
        [&handed_over, &treat](platform::desktop::SecondLaunch launch) {
            std::lock_guard lock(handed_over.mutex);
            if (handed_over.ready)
                treat(std::move(launch));
            else
                handed_over.waiting.push_back(std::move(launch));
        });
    if (claim && !claim->primary && !claim->not_taken.empty()) {
        // Taking over a socket someone still listens on would make a second
        // primary: two trays, two pills, two writers of the same files.
        platform::log::error(TARGET, "Quillory is already running, but {}; not starting a second instance",
                             claim->not_taken);
        platform::crash::discard_session();
        return 1;
    }
    if (claim && !claim->primary) {
        platform::log::info(TARGET, "Quillory is already running; handed the launch over");
        // A launch that only hands over is part of the running instance's
        // session, not one of its own.
        platform::crash::discard_session();
        return 0;
    }
    if (!claim) platform::log::warn(TARGET, "Single-instance check unavailable: {}", claim.error());

    int code = 0;
    try {
        platform::shell::Shell shell(std::move(context));
        // Declared after the shell, so it ends first: the tasks, the chime
        // player and the key hook stop while what they use is still there.
        const BackgroundWorkStops before_the_shell_goes;
        shell.set_navigation_hook(webview_policy::plugin().on_navigation);
        if (hooks.open_url) platform::shell::set_url_opener(hooks.open_url);
        shell.set_page_load_handler([&shell](const std::string &label, bool started) {
            on_page_load(shell, label, started);
        });
        // A session that ends, a service manager's stop, Ctrl+C in a
        // terminal: the same quit as the tray's, so the exit runs whole.
        shell.set_termination_handler([&shell](std::string_view signal) {
            platform::log::info(TARGET, "{} received; quitting", signal);
            commands::app::quit_app_impl(shell);
        });
        // The page's own crash reports join the native client here, so the
        // same privacy filter decides what leaves the machine.
        platform::crash_relay::install(shell);
        platform::updater::install(shell, platform::runtime::process_runtime(),
                                   updater_settings(shell.context(), hooks));
        install_global_shortcuts(shell);
        shell.set_invoke_handler([](platform::shell::Invocation &call) { return invoke_handler(call); });
        SetupInputs inputs{std::move(definitions), scheme, account, api_base_url, args, hooks};
        shell.set_setup([&shell, &inputs]() { return setup(shell, inputs); });
        shell.set_run_event_handler([&shell, &handed_over, &treat](platform::shell::RunEvent &event) {
            if (event.kind == platform::shell::RunEventKind::ready) {
                std::lock_guard lock(handed_over.mutex);
                handed_over.ready = true;
                for (auto &launch : std::exchange(handed_over.waiting, {})) treat(std::move(launch));
            }
            on_run_event(shell, event);
        });
        running_shell = &shell;
        // A later launch handed over from now on finds no shell to tell,
        // however the loop ends.
        struct ShellGone {
            HandedOver &handed_over;
            platform::shell::Shell *&running_shell;
            ~ShellGone() {
                std::lock_guard lock(handed_over.mutex);
                handed_over.ready = false;
                running_shell = nullptr;
            }
        } shell_gone{handed_over, running_shell};
        code = shell.run();
    } catch (const std::exception &e) {
        platform::log::error(TARGET, "Failed to build the Quillory application: {}", e.what());
        code = 1;
    }
    // The shell has joined its command pool: nothing captures usage any more.
    analytics::close();
    return code;
}

void stop_background_work() {
    // Tasks still running reach objects that static destruction ends (a service's mutex,
    // the shell's state): stop them now, while everything they use still exists.
    platform::runtime::process_runtime().shutdown();
    // Every take has ended with the tasks: the latency records still queued
    // are logged and the writer's thread ends.
    transcription::latency::shutdown();
    // The program's clipboard owner is a thread of its own too.
    injection::linux::release_owned_clipboard();
    // The chime thread uses the shell through its application handle.
    audio::cue::shutdown();
    // Nothing can ask the credential store any more: its connection and
    // thread go now, before GLib's own state is torn down.
    platform::secret::close();
    // Every thread of the program's own has been asked to end by now (the
    // key hook when the loop ended, the chime player just above; release
    // tails end by themselves): none outlives the shell or reaches statics.
    // A run whose setup failed never saw the loop end: its key hook is
    // stopped here (a no-op when there is none).
    utils::push_to_talk::linux::stop_listener_linux_keyhook();
    platform::runtime::program_threads().join_all();
}

}  // namespace app_main
