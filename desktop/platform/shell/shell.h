#pragma once

#include "platform/shell/context.h"
#include "platform/shell/gobject_ptr.h"
#include "platform/shell/invocation.h"
#include "platform/shell/resources.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace platform::shell {

// Answers whether a webview may navigate to a URL.
using NavigationHandler = std::function<bool(std::string_view url)>;
// Answers whether a webview may open a new window for a URL.
using NewWindowHandler = std::function<bool(std::string_view url)>;
// Answers true to keep a window from closing.
using CloseRequestHandler = std::function<bool()>;
// Takes a call the shell does not answer itself; false when the name is
// not held, and then the shell answers "Command NAME not found".
using InvokeHandler = std::function<bool(Invocation &)>;
// Takes every page call of one plug-in ("plugin:NAME|command") with its
// arguments (an object, empty when the page sent none) and answers it
// through the call's reply.
using PluginHandler = std::function<void(Invocation &, const Json &args)>;
// Hears an event inside the program, on the thread that emitted it.
using NativeListener = std::function<void(std::string_view event, const Json &payload)>;
// Starts work on the asynchronous runtime.
using TaskSpawner = std::function<void(std::function<void()>)>;

// What the event loop tells the program about its own life.
enum class RunEventKind {
    ready,          // the loop runs; the setup callback has already run
    exit_requested, // every window is gone, or exit() was asked for
    exit,           // the loop is ending; sent once
};
struct RunEvent {
    RunEventKind kind = RunEventKind::ready;
    std::optional<int> code;  // exit_requested by exit(code); none when the last window went
    // exit_requested only: set to keep the program running.
    bool prevent_exit = false;
};
using RunEventHandler = std::function<void(RunEvent &)>;
// Runs once on the main thread when the loop is ready; an error is fatal.
using SetupCallback = std::function<std::expected<void, std::string>()>;
// Called at the start (true) and the end (false) of every page load.
using PageLoadHandler = std::function<void(const std::string &label, bool started)>;
// Hears SIGTERM or SIGINT ("SIGTERM", "SIGINT") on the main thread.
using TerminationHandler = std::function<void(std::string_view signal)>;

struct Position {
    int x = 0;
    int y = 0;
};
struct Size {
    int width = 0;
    int height = 0;
};
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
struct Monitor {
    std::string name;
    Rect area;       // physical pixels, global coordinates
    Rect work_area;  // the same without panels and docks
    double scale_factor = 1.0;
};

// One native window with its webview. Main thread only.
struct PageToken;  // shell_internal.h

class Window {
public:
    const std::string &label() const { return label_; }
    void show();
    void hide();
    void focus();
    void close();  // asks; the close handler may keep it open
    void minimize();
    void toggle_maximize();
    void start_dragging();
    void set_always_on_top(bool on);
    void set_skip_taskbar(bool on);
    void set_focusable(bool on);
    void set_ignore_cursor_events(bool on);
    void set_size(Size physical);
    void set_position(Position physical);
    bool is_visible() const;
    // What was last asked of set_always_on_top (the desktop has no way to
    // say whether its window manager honoured it).
    bool always_on_top() const { return always_on_top_; }
    Position outer_position() const;  // physical pixels
    Size outer_size() const;          // physical pixels
    double scale_factor() const;
    std::optional<Monitor> current_monitor() const;
    void set_close_requested_handler(CloseRequestHandler handler) { on_close_ = std::move(handler); }
    // Runs script in the page (no result).
    void evaluate_script(const std::string &script);
    // Writes what the webview shows as a PNG file; `done` gets an error text
    // or none.
    void snapshot_png(const std::string &path, std::function<void(std::optional<std::string>)> done);
    GtkWidget *gtk_window() const { return window_; }
    WebKitWebView *webview() const { return view_; }

private:
    friend class Shell;
    struct Hooks;
    Window() = default;
    void pin_size(int width, int height);
    bool fixed_size_ = false;
    bool always_on_top_ = false;
    std::string label_;
    GtkWidget *window_ = nullptr;
    WebKitWebView *view_ = nullptr;
    NavigationHandler allow_navigation_;
    NewWindowHandler allow_new_window_;
    CloseRequestHandler on_close_;
    class Shell *shell_ = nullptr;
    bool destroyed_ = false;
    // The page now shown (main thread only); see PageToken.
    std::shared_ptr<const PageToken> page_;
    // Whether a page has finished loading since the window's page was last
    // loaded again after its web process ended (main thread only).
    bool loaded_since_recovery_ = true;
    // Whether the first page of this window's view has been committed, and
    // the loads of the views that share its web process, which wait for it
    // (label and address; main thread only): see Shell::create_window.
    bool first_page_committed_ = false;
    std::vector<std::pair<std::string, std::string>> loads_after_first_commit_;
    void start_loads_after_first_commit();
};

// The desktop webview application shell: windows with webviews showing
// the embedded page, the IPC bridge with per-window permissions, events
// to pages and the shell's own page commands.
class Shell {
public:
    explicit Shell(AppContext context);
    ~Shell();
    Shell(const Shell &) = delete;
    Shell &operator=(const Shell &) = delete;

    const AppContext &context() const { return context_; }
    StateStore &states() { return states_; }
    // What pages hold by number (update handles); a window's entries go
    // with the window.
    ResourceTable &resources() { return resources_; }

    void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
    // Checked for every navigation of every webview, after the window's own
    // handler; false keeps the webview where it is.
    void set_navigation_hook(std::function<bool(std::string_view label, std::string_view url)> hook) {
        navigation_hook_ = std::move(hook);
    }
    void set_task_spawner(TaskSpawner spawner) { spawner_ = std::move(spawner); }
    void set_setup(SetupCallback setup) { setup_ = std::move(setup); }
    void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }
    void set_page_load_handler(PageLoadHandler handler) { page_load_handler_ = std::move(handler); }
    // While the loop runs, SIGTERM and SIGINT reach `handler` on the main
    // thread instead of ending the process; a signal the process was
    // started with ignored stays ignored. Once the loop has ended they end
    // the process again, so a second one cuts a slow exit short.
    void set_termination_handler(TerminationHandler handler) { termination_handler_ = std::move(handler); }
    // Registers a plug-in's page commands under `name`; the permission check
    // still comes first.
    void add_plugin(std::string name, PluginHandler handler) { plugins_[std::move(name)] = std::move(handler); }
    // Runs `action` on the main thread once any window's page listens for
    // `event` (at once when one already does), so what it emits is heard.
    // Main thread only.
    void when_listened(std::string event, std::function<void()> action);
    void spawn(std::function<void()> task);
    // A script every window created afterwards runs at the start of each page.
    void add_init_script(std::string script) { init_scripts_.push_back(std::move(script)); }
    // A message channel window.webkit.messageHandlers.NAME of every window
    // created afterwards, outside the command bridge and its permissions.
    // The program opens none; builds for tests use it to hear from pages.
    using ChannelHandler = std::function<void(const std::string &label, const Json &message)>;
    void add_message_channel(std::string name, ChannelHandler handler) {
        channels_.emplace_back(std::move(name), std::make_shared<const ChannelHandler>(std::move(handler)));
    }

    // Builds a window and its webview from `definition` and loads the page.
    std::expected<Window *, std::string> create_window(const WindowDefinition &definition,
                                                       NavigationHandler allow_navigation,
                                                       NewWindowHandler allow_new_window);
    Window *window(std::string_view label);
    std::vector<std::string> window_labels() const;

    // Sends a named event to the listeners of every window and to every
    // native listener of it (or to one window's listeners only, with
    // emit_to). Safe from any thread.
    std::expected<void, std::string> emit(std::string_view event, const Json &payload);
    // A listener inside the program for every `emit` of `event`; answers
    // the id that removes it again. Safe from any thread.
    std::int64_t listen_native(std::string event, NativeListener listener);
    void unlisten_native(std::int64_t id);
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event, const Json &payload);

    // Opens a URL with the desktop's handler when the shell-open pattern
    // admits it.
    std::expected<void, std::string> open_url(std::string_view url);
    bool may_open(std::string_view url) const;

    std::vector<Monitor> monitors() const;
    std::optional<Monitor> primary_monitor() const;
    std::optional<Position> cursor_position() const;

    // What the webviews were kept from doing, oldest first ("navigation" or
    // "new-window", the window's label and the URL). Main thread only.
    struct Refusal {
        std::string kind;
        std::string label;
        std::string url;
    };
    const std::vector<Refusal> &refusals() const { return refusals_; }

    // The origin of the embedded page: scheme + "://localhost".
    std::string page_origin() const;
    bool is_local_page(std::string_view url) const;

    // Runs the setup callback, then the main loop until an exit request
    // goes through; answers the exit code.
    int run();
    // Asks the loop to end with `code` (from any thread). The run-event
    // handler may refuse the request.
    void exit(int code);

    // The dispatch of one call from a page of the program's own origin:
    // permission check, then the shell's own commands or the invoke handler.
    void dispatch(Invocation call);

private:
    friend class Window;
    friend struct Window::Hooks;
    void dispatch_from(Invocation call, bool local_page);
    bool handle_shell_command(Invocation &call, Window &window);
    void forget_window(Window *window);
    void request_exit(std::optional<int> code);
    void hide_windows_at_exit();
    Json listen(std::string_view label, const Json &args);
    void unlisten(std::string_view label, const Json &args);

    AppContext context_;
    StateStore states_;
    ResourceTable resources_;
    InvokeHandler invoke_handler_;
    std::function<bool(std::string_view, std::string_view)> navigation_hook_;
    TaskSpawner spawner_;
    SetupCallback setup_;
    RunEventHandler run_event_handler_;
    PageLoadHandler page_load_handler_;
    TerminationHandler termination_handler_;
    std::map<std::string, PluginHandler, std::less<>> plugins_;
    std::vector<std::pair<std::string, std::function<void()>>> awaiting_listeners_;
    std::vector<std::string> init_scripts_;
    // Each window's signal holds its handlers too: they keep their address
    // however many channels are added later.
    std::vector<std::pair<std::string, std::shared_ptr<const ChannelHandler>>> channels_;
    GObjectPtr<WebKitWebContext> web_context_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::vector<Refusal> refusals_;
    struct Listeners;
    std::unique_ptr<Listeners> listeners_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
    int exit_code_ = 0;
    bool running_ = false;
};

}  // namespace platform::shell
