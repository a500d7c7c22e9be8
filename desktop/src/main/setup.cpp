/*
 * Brings the desktop shell from a ready event loop to a working program, then answers what reaches
 * it from outside: second launches, links, page loads and exit events. The setup function creates
 * the windows, loads the configuration, builds the audio, model and account services and registers
 * them in the shell's state store, and only then starts the listeners and loops. The later
 * handlers look up what they need in that store, so they depend on the registrations made there.
 * Links from either kind of launch wait until a page listens for the event they lead to. Failures
 * before the windows exist end the start-up; later ones are logged and the program runs on with
 * less.
 */
#include "main/setup.h"

#include "analytics/analytics.h"
#include "application/models.h"
#include "application/models/service.h"
#include "application/vocabulary_learning.h"
#include "audio/capture.h"
#include "audio/cue.h"
#include "audio/system_mute.h"
#include "auth/commands.h"
#include "auth/service.h"
#include "commands/app.h"
#include "commands/audio.h"
#include "commands/preferences.h"
#include "commands/push_to_talk_app.h"
#include "commands/recording.h"
#include "commands/vocabulary_sync.h"
#include "commands/window.h"
#include "main/app_main_internal.h"
#include "main/managed_state.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/log/log.h"
#include "platform/shell/main_thread.h"
#include "startup/configuration.h"
#include "startup/recording_links.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "storage/history.h"
#include "storage/io.h"
#include "transcription/models.h"
#include "transcription/nemotron.h"
#include "utils/cursor_follow.h"
#include "utils/hotkey.h"
#include "utils/hover_watch.h"
#include "utils/push_to_talk.h"
#include "utils/push_to_talk/linux.h"
#include "utils/tray_indicator.h"
#include "vocabulary/mod.h"
#include "webview_policy/webview_policy.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace app_main {
namespace {

using detail::TARGET;

// The audio modules' view of the application handle.
class AudioAppHandle final : public audio::AppHandle {
public:
    // Holds a plain reference, while the handle itself is shared with the model selection service,
    // the state store and the cue player; the shell has to outlive them all.
    explicit AudioAppHandle(platform::shell::Shell &app) : app_(app) {}
    bool emit(std::string_view event, const nlohmann::ordered_json &payload) override {
        return app_.emit(event, platform::shell::Json(payload)).has_value();
    }
    // No value means that ConfigState is not registered yet, which is different from the sound
    // being switched off. Each call takes a new snapshot, so a changed setting counts from the
    // next call.
    std::optional<bool> recording_sound_enabled() override {
        auto config = app_.states().find<storage::ConfigState>();
        if (!config) return std::nullopt;
        return config->snapshot().config.audio.recording_sound_enabled;
    }

private:
    platform::shell::Shell &app_;
};

// Lets the history storage erase learning evidence through its own interface, without calling the
// vocabulary module directly. An absent id is passed on as it is.
class DictionaryEvidenceForgetter final : public storage::history::EvidenceForgetter {
public:
    std::expected<void, std::string> forget_history_in(const std::filesystem::path &folder,
                                                       const std::optional<std::string> &id) override {
        return vocabulary::forget_history_in(folder, id);
    }
};

// The folder the program's resources sit in: next to the executable in a
// build tree, "../lib/quillory" beside an installed one.
std::expected<std::filesystem::path, std::string> resource_dir() {
    // An executable at /opt/q/bin/quillory gives /opt/q/lib/quillory, but only if that folder
    // holds a "resources" directory; otherwise the result is /opt/q/bin. The folder returned is
    // the parent of "resources", so the caller appends that name itself.
    const auto executable = platform::desktop::current_executable();
    if (!executable) return std::unexpected(executable.error());
    const auto installed = executable->parent_path().parent_path() / "lib" / "quillory";
    std::error_code error;
    // The overload with an error code reports an unreadable path as false instead of throwing, and
    // so falls through to the build tree layout.
    if (std::filesystem::is_directory(installed / "resources", error)) return installed;
    return executable->parent_path();
}

// What the desktop entries start: found on the PATH when the running file
// cannot be told.
std::filesystem::path executable_path() { return platform::desktop::current_executable().value_or("quillory"); }

// Compares whole arguments, so a longer argument that merely begins with the wanted text does not
// count.
bool has_arg(const std::vector<std::string> &args, std::string_view wanted) {
    return std::ranges::find(args, wanted) != args.end();
}

}  // namespace

void notify_disk_full(platform::shell::Shell &app) {
    (void)app.emit("injection-notice",
                   {{"kind", "storage_full"},
                    {"message",
                     "Your disk is full. Quillory can't save your session, settings, or history until you free up "
                     "space."}});
}

// Returns at once; the wait happens in the spawned task, so the main thread stays free to load the
// page that should show the widget in the meantime.
void surface_pill_fallback(platform::shell::Shell &app) {
    app.spawn([&app]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Asked on the main thread without waiting for it: a loop that has
        // ended meanwhile simply never runs the check.
        platform::shell::post_to_main([&app]() {
            // A missing window is treated like a hidden one: only a window that exists and is
            // visible ends the check here.
            platform::shell::Window *pill = app.window("main");
            if (pill && pill->is_visible()) return;
            platform::log::warn(TARGET,
                                "Widget window was not visible 500ms after startup; surfacing it from the native "
                                "fallback because the page did not call show_widget_window in time");
            commands::window::surface_widget_window(app);
        });
    });
}

// Runs on the shell's main sequence and in a fixed order: windows, configuration, services,
// registered states, then whatever may call back into them. An error is returned only when the
// resource folder cannot be told or the windows cannot be created.
std::expected<void, std::string> setup(platform::shell::Shell &app, const SetupInputs &in) {
    platform::log::info(TARGET, "Quillory desktop app initializing");

    auto resources = resource_dir();
    if (!resources) return std::unexpected(resources.error());
    transcription::nemotron::set_resource_root(*resources / "resources" / "nemotron");

    if (in.hooks.before_windows) in.hooks.before_windows(app);
    if (auto created = webview_policy::create_configured_windows(app, in.windows); !created)
        return std::unexpected(created.error());
    // Only the dashboard is hidden on a launch at login; the widget follows its own overlay
    // settings further down.
    if (has_arg(in.args, AUTOSTART_ARG)) {
        platform::log::info(TARGET, "Launched via autostart — starting hidden in the tray");
        if (platform::shell::Window *dashboard = app.window("dashboard")) dashboard->hide();
    }

    // Without the scheme the program still works, except that the desktop may not hand it links,
    // so a failure is logged and the start-up goes on.
    const std::string &identifier = app.context().identifier;
    if (auto registered =
            platform::desktop::register_url_scheme(identifier, app.context().product_name, in.scheme, executable_path()))
        platform::log::info(TARGET, "Deep link scheme '{}://' registered successfully", in.scheme);
    else
        platform::log::error(TARGET, "Failed to register deep link scheme '{}': {}", in.scheme, registered.error());
    // Merely queues the link: acting on it waits for a page that listens, so it can be asked for
    // this early.
    on_launch_link(app, in.scheme, in.args);

    // Installed before the configuration is loaded and possibly saved below, so a full disk met
    // there can already be announced. The callback keeps a reference to the shell.
    storage::io::set_no_space_notifier([&app]() { notify_disk_full(app); });
    // Deleted history takes its learning evidence with it, in every
    // dictionary library on disk.
    storage::history::set_evidence_forgetter(std::make_shared<DictionaryEvidenceForgetter>());

    // A file that could not be loaded stays as it is: the program runs on
    // the recovery configuration and writes only when the user changes a
    // setting.
    auto loaded = storage::config::Config::load();
    const bool recovering = !loaded.has_value();
    // A fixed copy of the settings as they were at launch. The steps below read this copy, while
    // handlers that run later take snapshots of config_state and so see changes.
    const storage::config::Config startup_config = startup::configuration::recover_startup_config(std::move(loaded));
    auto config_state = std::make_shared<storage::ConfigState>(startup_config, recovering);
    commands::preferences::attach(app, *config_state);

    // Turns launch at login on once. The flag is set only after enabling succeeded, so a failed
    // attempt is repeated at the next launch, while a user who later switches it off is not
    // overruled. Skipped on the recovery configuration, because saving the flag would write over
    // the file that could not be loaded.
    if (!recovering && !config_state->snapshot().config.ui.autostart_initialized) {
        auto enabled = platform::desktop::enable_autostart(identifier, app.context().product_name, executable_path(),
                                                           {AUTOSTART_ARG});
        if (enabled) {
            platform::log::info(TARGET, "Launch-at-login enabled by default (first run)");
            auto saved = config_state->update([](storage::config::Config &config) -> std::expected<void, std::string> {
                config.ui.autostart_initialized = true;
                return {};
            });
            if (!saved) platform::log::warn(TARGET, "Failed to persist autostart_initialized flag: {}", saved.error());
        } else {
            platform::log::warn(TARGET, "Failed to enable launch-at-login on first run: {}", enabled.error());
        }
    }

    audio::system_mute::recover_from_crash_if_any();

    // The slot exists even when no microphone could be opened, so the later steps share one object
    // in both cases.
    auto capture = std::make_shared<commands::audio::ManagedAudioCapture>();
    {
        // The device is opened before the slot is locked, and the enclosing block releases the
        // lock before the capture is handed to the idle release below.
        const auto device = commands::audio::resolve_input_device_preference(startup_config.audio);
        auto opened = audio::capture::AudioCapture::new_excluding(device, std::nullopt);
        auto slot = capture->slot.lock();
        if (opened) {
            platform::log::info(TARGET, "Audio capture initialized successfully");
            slot->capture = std::move(*opened);
        } else {
            const std::string text = opened.error().text();
            platform::log::info(TARGET, "Audio capture unavailable at startup: {}", text);
            // Kept in the slot as well as logged, so the reason is still at hand after start-up.
            slot->startup_error = text;
        }
    }
    commands::audio::start_idle_microphone_release(capture);

    // If the manager cannot be created, the shared object stays without one and is still
    // registered, so code that uses it has to expect an empty manager.
    auto models = std::make_shared<transcription::models::SharedModelManager>();
    if (auto manager = transcription::models::ModelManager::create()) {
        models->manager = std::move(*manager);
    } else {
        platform::log::error(TARGET, "Failed to initialize model manager: {}", manager.error());
    }
    auto engine = std::make_shared<application::models::EngineSlot>();
    auto audio_app = std::make_shared<AudioAppHandle>(app);
    auto selection = std::make_shared<application::models::ModelSelectionService>(
            audio_app, engine, models, config_state, in.account, in.api_base_url);
    // Never waits on the network: the first event leaves from the sender task.
    analytics::init(config_state);

    // States are found by their type. Everything a handler may look up is registered before the
    // hotkeys, the key listener and the tray are started, since those can call in as soon as they
    // run.
    app.states().manage(config_state);
    app.states().manage(capture);
    app.states().manage(engine);
    app.states().manage(models);
    app.states().manage(selection);
    // Comes after the configuration, capture, engine and models are registered, because the audio
    // handle given to this service finds the configuration through the state store.
    selection->restore();
    app.states().manage(in.account);
    // Wrapped in a type of its own, so that a lookup by type finds this address and not just some
    // string.
    app.states().manage(std::make_shared<ApiBaseUrl>(ApiBaseUrl{in.api_base_url}));
    // The exit handler refuses an exit request when it finds no ExitControl, so leaving this out
    // would make the tray's quit action ineffective.
    app.states().manage(std::make_shared<ExitControl>());

    // The cast registers the handle under the interface type; without it, a lookup of
    // audio::AppHandle would not match the derived class.
    app.states().manage(std::static_pointer_cast<audio::AppHandle>(audio_app));
    audio::cue::init(audio_app);
    (void)auth::AuthService::start_background_refresh(in.account, auth::commands::announce_to(app));
    if (auto hotkeys = utils::hotkey::register_hotkeys(app); !hotkeys)
        platform::log::warn(TARGET, "Failed to register global hotkey: {}", hotkeys.error());

    // The sessions are linked and both keys are set before the listener starts, because the
    // listener reports "not started" when it finds no key configured.
    utils::push_to_talk::link_sessions();
    const auto &hotkeys = startup_config.hotkeys;
    if (hotkeys.push_to_talk) {
        platform::log::info(TARGET, "Push-to-talk key configured: {}", *hotkeys.push_to_talk);
        utils::push_to_talk::set_configured_key(hotkeys.push_to_talk);
    } else {
        platform::log::info(TARGET, "Push-to-talk not configured on this platform/session");
    }
    if (hotkeys.toggle_recording)
        platform::log::info(TARGET, "Toggle-recording key configured: {}", *hotkeys.toggle_recording);
    // Called even without a key, passing on the empty value, unlike the push-to-talk setter above,
    // which is called only with a key.
    utils::push_to_talk::set_toggle_configured_key(hotkeys.toggle_recording);
    if (hotkeys.push_to_talk || hotkeys.toggle_recording) {
        // The result has three cases: an error, true for a running listener, and false when there
        // was nothing to listen for.
        auto started = utils::push_to_talk::start_listener(commands::push_to_talk_app::shell_app(&app));
        if (!started)
            platform::log::error(TARGET, "Failed to start keyboard listener: {}", started.error());
        else if (*started)
            platform::log::info(TARGET, "Keyboard listener started (ptt: {}, toggle: {})",
                                hotkeys.push_to_talk.has_value(), hotkeys.toggle_recording.has_value());
        else
            platform::log::info(TARGET, "Keyboard listener not started (no keys configured)");
    }

    if (auto tray = utils::tray::setup_tray(app); !tray)
        platform::log::error(TARGET, "Failed to setup system tray: {}", tray.error());
    if (platform::shell::Window *dashboard = app.window("dashboard"))
        commands::window::attach_dashboard_close_handler(app, *dashboard);

    if (platform::shell::Window *pill = app.window("main")) {
        // The widget must not take the keyboard focus, since the user is typing in another window
        // while it shows.
        pill->set_focusable(false);
        if (auto placed = commands::window::position_widget_for_startup(app, *pill, startup_config.ui.widget_position,
                                                                        startup_config.ui.lock_position))
            platform::log::info(TARGET, "Widget positioned at ({}, {})", placed->x, placed->y);
        else
            platform::log::warn(TARGET, "Failed to position widget window: {}", placed.error());
        // With the overlay off or hidden when idle, an invisible widget is the expected state, so
        // the check would bring it up wrongly.
        if (startup_config.ui.show_overlay && !startup_config.ui.auto_hide_overlay_when_idle)
            surface_pill_fallback(app);
    }

    utils::cursor_follow::start_cursor_follow_loop(app);
    utils::hover_watch::start_hover_watch_loop();
    commands::vocabulary_sync::install_auto_sync(app);
    application::vocabulary_learning::schedule(app);
    // Despite its name, this hook runs at the very end, when the states are registered and the
    // loops are started, not right after the windows are created.
    if (in.hooks.after_windows) in.hooks.after_windows(app);
    platform::log::info(TARGET, "Quillory desktop app initialized successfully");
    return {};
}

namespace {

// The first argument of a command line (after the program) that is a link
// of the scheme.
std::optional<std::string> first_link(const std::vector<std::string> &args, const std::string &scheme) {
    const std::string prefix = scheme + ":";
    // Skips the program name; the check for an empty list keeps the iterator from moving past the
    // end.
    const auto link = std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                                   [&](const std::string &a) { return a.starts_with(prefix); });
    if (link == args.end()) return std::nullopt;
    return *link;
}

// The page that acts on a link may still be loading (a link given at
// start-up, or handed over while the first instance was starting): what the
// link leads to waits until a page listens for the event it ends in.
void when_a_page_listens(platform::shell::Shell &app, const std::string &scheme, const std::string &url,
                         std::function<void()> action) {
    // Waiting for the wrong event could run the action before the page that handles it is ready,
    // so the choice follows the kind of link.
    const bool recording = startup::recording_links::is_recording_link(scheme, url);
    app.when_listened(recording ? "external-recording-confirmed" : "deep-link://open", std::move(action));
}

}  // namespace

// Runs in the instance that is already there. A second launch at login leaves the dashboard alone,
// but may still surface the widget if the current settings keep it shown.
void on_second_instance(platform::shell::Shell &app, const std::string &scheme,
                        const platform::desktop::SecondLaunch &launch) {
    if (!has_arg(launch.args, AUTOSTART_ARG))
        if (platform::shell::Window *dashboard = app.window("dashboard")) {
            dashboard->show();
            dashboard->focus();
        }
    if (auto config = app.states().find<storage::ConfigState>()) {
        const auto snapshot = config->snapshot();
        if (snapshot.config.ui.show_overlay && !snapshot.config.ui.auto_hide_overlay_when_idle)
            commands::window::surface_widget_window(app);
    }
    const auto link = first_link(launch.args, scheme);
    if (!link) return;
    // The scheme and the link are copied into the action, because it may run long after the launch
    // data is gone; only the shell is held by reference.
    when_a_page_listens(app, scheme, *link, [&app, scheme, url = *link]() {
        // A false result means that it was not a recording link to act on, and the page gets the
        // URL instead.
        if (!startup::recording_links::handle_quillory_action_url(app, scheme, url))
            (void)app.emit("deep-link://open", url);
    });
}

void on_launch_link(platform::shell::Shell &app, const std::string &scheme, const std::vector<std::string> &args) {
    const auto link = first_link(args, scheme);
    if (!link) return;
    // The links this instance was started with, reported the way a deep-link
    // facility reports opened links.
    when_a_page_listens(app, scheme, *link, [&app, scheme, payload = platform::shell::Json::array({*link}).dump()]() {
        on_deep_link(app, scheme, payload);
    });
}

void on_deep_link(platform::shell::Shell &app, const std::string &scheme, const std::string &payload) {
    const auto urls = platform::shell::Json::parse(payload, nullptr, false);
    if (!urls.is_array() || !std::ranges::all_of(urls, [](const auto &u) { return u.is_string(); })) return;
    platform::log::info(TARGET, "Deep link on_open_url received: {} url(s)", urls.size());
    for (const auto &entry : urls) {
        const std::string url = entry.get<std::string>();
        // Links can carry sign-in data, so only the redacted form goes to the log.
        platform::log::info(TARGET, "Deep link URL: {}", startup::configuration::redact_url_for_log(url));
        if (!startup::recording_links::handle_quillory_action_url(app, scheme, url))
            (void)app.emit("deep-link://open", url);
    }
}

void on_page_load(platform::shell::Shell &app, const std::string &label, bool started) {
    // Acts when the main page begins to load, which includes a reload, and ignores the end of the
    // load and the other windows.
    if (label == "main" && started) commands::audio::reclaim_unsubmitted_take(app);
}

void on_run_event(platform::shell::Shell &app, platform::shell::RunEvent &event) {
    using platform::shell::RunEventKind;
    if (event.kind == RunEventKind::exit_requested) {
        auto control = app.states().find<ExitControl>();
        // The exchange uses the permission up: the tray's quit action allows one exit request, and
        // the next one is refused again unless permission is given anew.
        if (control && control->allow_exit.exchange(false)) {
            platform::log::info(TARGET, "Exit requested by tray quit action; allowing process shutdown");
            utils::tray::remove_tray(app);
        } else {
            // Any other request, such as one after the last window closes, leaves the program
            // running in the tray.
            event.prevent_exit = true;
        }
    } else if (event.kind == RunEventKind::exit) {
        // The key listener's thread emits to this shell: it ends before the
        // shell does, and no take starts while the last one is released.
        utils::push_to_talk::linux::stop_listener_linux_keyhook();
        commands::audio::release_take_at_exit(app);
        transcription::nemotron::shutdown_runtime();
        // Also done here, so that an exit which did not pass through the allowed request above
        // still takes the icon away.
        utils::tray::remove_tray(app);
    }
}

}  // namespace app_main
