// The program built for the pill-commands GUI test: `quillory`'s own entry
// that, once set up, once both pages listen for "lock-position-changed" and
// once the pill was surfaced by the start-up fallback and then by its page's
// own show_widget_window, runs a
// fixed list of steps and reports each answer, the pill's geometry, the zone
// stores and the settings file to $QUILLORY_PROBE_OUT/events.jsonl, then
// quits through quit_app.
//
// The pill's geometry is read only once the X server has applied what the
// last step asked (see `settle`): GTK sends a move or resize at its next
// frame and learns the result from a ConfigureNotify, both later than the
// command's answer.
//
// A step goes either through the bridge as the page sends it (the window's
// permission list applies), or straight to the command table as native code
// calls it (no permission list), or is a native action on the pill.
#include "commands/window.h"
#include "main/invoke_handler.h"
#include "main/run.h"
#include "platform/shell/shell.h"
#include "utils/cursor_follow.h"
#include "utils/hover_watch.h"
#include "support/probe_program.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using test_support::probe_program::run_reporting_exit;
using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;
using test_support::probe_program::report;
using test_support::probe_program::settings_file;

using platform::shell::Json;
using platform::shell::Shell;

constexpr const char *PAGE_SCRIPT = R"JS(
  const bridge = () => window.__QUILLORY_BRIDGE__;
  const start = async () => {
    await bridge().listen('lock-position-changed', (e) => post('lockEvent', e.payload));
    post('listening', bridge().windowLabel);
  };
)JS";

// What the zone stores and the dragging flag hold now.
Json native_state() {
    namespace hw = utils::hover_watch;
    Json state;
    {
        std::lock_guard lock(hw::POINTER_ZONES.lock);
        state["pointerZones"] = hw::POINTER_ZONES.value.size();
    }
    {
        std::lock_guard lock(hw::INPUT_ZONES.lock);
        state["inputZones"] = hw::INPUT_ZONES.value ? Json(hw::INPUT_ZONES.value->size()) : Json(nullptr);
    }
    state["dragging"] = utils::cursor_follow::WIDGET_DRAGGING.load();
    return state;
}

enum class Via { bridge, table, native };

// Set while a step goes through the bridge, to tell the steps' calls from
// the pill page's own.
bool runner_dispatching = false;

// What the pill page does on its own and the steps also do: it fits the
// pill to its content whenever that content's box changes (as when setup
// mode widens the window) and reports its regions and dragging. Once the
// steps run, those calls of the page are answered without effect, so each
// step's geometry and zone stores are what the step made of them.
bool page_would_race_the_steps(const platform::shell::Invocation &call) {
    static const std::set<std::string> racing = {"resize_widget_to_content", "set_widget_cursor_zones",
                                                 "set_widget_dragging", "save_widget_position"};
    return call.window_label == "main" && racing.contains(call.command);
}

struct Step {
    Via via;
    std::string command;
    std::string label;
    Json args;
};

Json zone_list(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"x", i}, {"y", 0}, {"width", 10}, {"height", 10}});
    return list;
}

const std::vector<Step> STEPS = {
        // 0-8: fitting, saving and resetting.
        {Via::table, "set_widget_mode", "main", Json::object()},
        {Via::bridge, "resize_widget_to_content", "main", {{"width", 1200.5}, {"height", 40}}},
        {Via::bridge, "resize_widget_to_content", "main", {{"width", 0.4}, {"height", 40}}},
        {Via::bridge, "resize_widget_to_content", "dashboard", {{"width", 300}, {"height", 60}}},
        {Via::bridge, "resize_widget_to_content", "main", {{"width", 300}, {"height", 60}, {"bottomInset", 10}}},
        {Via::bridge, "save_widget_position", "dashboard", Json::object()},
        {Via::bridge, "save_widget_position", "main", Json::object()},
        {Via::bridge, "reset_widget_position", "main", Json::object()},
        {Via::table, "reset_widget_position", "", Json::object()},
        // 9-10: the two sizes.
        {Via::table, "set_setup_mode", "main", Json::object()},
        {Via::table, "set_widget_mode", "main", Json::object()},
        // 11-17: hiding, showing and the overlay setting.
        {Via::bridge, "hide_widget_window", "main", Json::object()},
        {Via::table, "hide_widget_window", "dashboard", Json::object()},
        {Via::bridge, "show_widget_window", "main", Json::object()},
        {Via::table, "set_overlay_visible", "dashboard", Json::object()},
        {Via::table, "set_overlay_visible", "dashboard", {{"visible", false}}},
        {Via::bridge, "show_widget_window", "main", Json::object()},
        {Via::table, "set_overlay_visible", "dashboard", {{"visible", true}}},
        // 18-21: locking the position.
        {Via::table, "set_lock_position", "dashboard", {{"enabled", true}}},
        {Via::table, "get_lock_position", "dashboard", Json::object()},
        {Via::table, "set_lock_position", "dashboard", {{"enabled", false}}},
        {Via::table, "get_lock_position", "dashboard", Json::object()},
        // 22: kept where the lock put it, for the re-anchor below.
        {Via::bridge, "save_widget_position", "main", Json::object()},
        // 23-26: cursor follow (an X11 session here).
        {Via::table, "set_cursor_follow_enabled", "dashboard", {{"enabled", false}}},
        {Via::table, "get_cursor_follow_enabled", "dashboard", Json::object()},
        {Via::table, "set_cursor_follow_enabled", "dashboard", {{"enabled", true}}},
        {Via::table, "get_cursor_follow_enabled", "dashboard", Json::object()},
        // 27-32: interactive regions and dragging.
        {Via::bridge,
         "set_widget_cursor_zones",
         "main",
         {{"zones", Json::array({{{"x", 1}, {"y", 2}, {"width", 30}, {"height", 20}, {"radius", 10}},
                                 Json::array({40, 2, 30, 20})})},
          {"inputZones", zone_list(3)}}},
        {Via::bridge, "set_widget_cursor_zones", "main", {{"zones", zone_list(5)}}},
        {Via::bridge, "set_widget_cursor_zones", "main", {{"zones", zone_list(2)}, {"hoverZones", zone_list(65)}}},
        {Via::bridge, "set_widget_cursor_zones", "main", {{"zones", Json::array({Json::array({1, 2, 3})})}}},
        {Via::table, "set_widget_cursor_zones", "dashboard", {{"zones", zone_list(1)}}},
        {Via::bridge, "set_widget_dragging", "main", {{"dragging", true}}},
        // 33-36: a pill off every monitor comes back to its saved place
        // when surfaced; a notice shows a hidden pill.
        {Via::native, "move_off_screen", "main", Json::object()},
        {Via::native, "surface_widget_window", "main", Json::object()},
        {Via::table, "hide_widget_window", "main", Json::object()},
        {Via::bridge, "reveal_widget_for_notification", "main", Json::object()},
        // 37-38: surfacing twice right after a mode change, once GTK has sent
        // its resize, keeps the geometry the mode asked for.
        {Via::native, "setup_mode_then_surface_twice", "main", Json::object()},
        {Via::native, "widget_mode_then_surface_twice", "main", Json::object()},
        {Via::bridge, "quit_app", "dashboard", Json::object()},
};

struct Runner {
    Shell *shell = nullptr;
    std::size_t next = 0;
    int listening = 0;
    bool page_shown = false;  // the pill page's own show_widget_window was answered
    bool started = false;
    // The settling of the pill after a step (see `settle`).
    unsigned round = 0;          // tells a stale callback from the current one
    bool configured = false;     // a ConfigureNotify reached the pill this round
    gint64 deadline = 0;
    // The pages' "lock-position-changed" events: heard, and owed by the
    // steps so far (each set_lock_position reaches both pages).
    int lock_events = 0;
    int lock_events_owed = 0;
    bool waiting_for_pages = false;
    // The start-up fallback surfaces the pill 500 ms after set-up when the
    // page has not; the page's own show_widget_window is held until then,
    // so every run has the pill surfaced twice in that order (as a page
    // slower than 500 ms does) before the steps.
    bool fallback_shown = false;
    std::unique_ptr<platform::shell::Invocation> held_page_show;
};

Json answer_of(std::size_t index, const Step &step, const platform::shell::CommandResult &result) {
    return Json{{"index", index},
                {"command", step.command},
                {"label", step.label},
                {"ok", result.has_value()},
                {"value", result ? *result : result.error()},
                {"settings", settings_file()},
                {"native", native_state()}};
}

// Runs `then` once GTK has painted the pill's next frame, whose layout
// phase sent any move or resize GTK held back.
void after_next_frame(Shell &shell, std::function<void()> then) {
    auto *pill = shell.window("main");
    GdkFrameClock *clock = pill && gtk_widget_get_mapped(pill->gtk_window()) ? gtk_widget_get_frame_clock(pill->gtk_window())
                                                                          : nullptr;
    if (!clock) {
        then();
        return;
    }
    struct Pending {
        std::function<void()> then;
        gulong handler = 0;
    };
    auto *pending = new Pending{std::move(then)};
    pending->handler = g_signal_connect_data(
            clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *c, gpointer data) {
                auto *p = static_cast<Pending *>(data);
                g_signal_handler_disconnect(c, p->handler);
            }),
            pending,
            [](gpointer data, GClosure *) {
                const std::unique_ptr<Pending> p(static_cast<Pending *>(data));
                p->then();
            },
            GConnectFlags(0));
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

// A command run straight from the table, as the steps' native callers do.
platform::shell::CommandResult run_from_table(Shell &shell, const std::string &command) {
    platform::shell::CommandResult answer = Json(nullptr);
    platform::shell::Invocation call;
    call.command = command;
    call.window_label = "main";
    call.shell = &shell;
    call.states = &shell.states();
    call.reply = platform::shell::Reply([&answer](const platform::shell::CommandResult &result) { answer = result; });
    app_main::invoke_handler(call);
    return answer;
}

void dispatch(Shell &shell, const Step &step, std::size_t index) {
    if (step.via == Via::native) {
        if (step.command == "move_off_screen") {
            if (auto *pill = shell.window("main")) pill->set_position({5000, 5000});
        } else if (step.command.ends_with("_then_surface_twice")) {
            const std::string mode = step.command.starts_with("setup") ? "set_setup_mode" : "set_widget_mode";
            const auto changed = run_from_table(shell, mode);
            after_next_frame(shell, [&shell, step, index, changed]() {
                commands::window::surface_widget_window(shell);
                commands::window::surface_widget_window(shell);
                report("answer", answer_of(index, step, changed));
            });
            return;
        } else {
            commands::window::surface_widget_window(shell);
        }
        report("answer", answer_of(index, step, Json(nullptr)));
        return;
    }
    platform::shell::Invocation call;
    call.command = step.command;
    call.body = step.args;
    call.window_label = step.label;
    call.shell = &shell;
    call.states = &shell.states();
    call.reply = platform::shell::Reply([index, step](const platform::shell::CommandResult &result) {
        report("answer", answer_of(index, step, result));
    });
    if (step.via == Via::bridge) {
        runner_dispatching = true;
        shell.dispatch(std::move(call));
        runner_dispatching = false;
    } else {
        app_main::invoke_handler(call);
    }
}

void report_geometry(Runner &runner) {
    auto *pill = runner.shell->window("main");
    if (!pill) return;
    const auto size = pill->outer_size();
    const auto position = pill->outer_position();
    report("geometry", Json{{"before", runner.next},
                            {"width", size.width},
                            {"height", size.height},
                            {"x", position.x},
                            {"y", position.y},
                            {"visible", pill->is_visible()},
                            {"onTop", pill->always_on_top()},
                            {"skipTaskbar", gtk_window_get_skip_taskbar_hint(GTK_WINDOW(pill->gtk_window())) != 0}});
}

void settle(Runner &runner);

// Reports the pill as it now is and runs the next step, then settles again.
void step(Runner &runner) {
    report_geometry(runner);
    if (runner.next >= STEPS.size()) return;
    const std::size_t index = runner.next++;
    if (STEPS[index].command == "set_lock_position") runner.lock_events_owed += 2;
    dispatch(*runner.shell, STEPS[index], index);
    settle(runner);
}

// The pill has settled; the next step also waits for the events the pages
// are owed.
void settled(Runner &runner) {
    if (runner.lock_events < runner.lock_events_owed) {
        runner.waiting_for_pages = true;
        return;
    }
    runner.waiting_for_pages = false;
    ++runner.round;
    step(runner);
}

// The pill has settled once a whole round (GTK's next frame, which sends
// any pending move or resize, then a round trip to the X server, then every
// event that brought) passed without a ConfigureNotify for it. A round that
// had one may have released a request GTK held back meanwhile, so another
// round follows. Bounded: a pill that never settles is reported.
constexpr gint64 SETTLE_BOUND_US = 20'000'000;

struct RoundToken {
    Runner *runner;
    unsigned round;
};

void settle_round(Runner &runner);

gboolean after_events(gpointer data) {
    const std::unique_ptr<RoundToken> token(static_cast<RoundToken *>(data));
    Runner &runner = *token->runner;
    if (token->round != runner.round) return G_SOURCE_REMOVE;
    if (!runner.configured) {
        settled(runner);
    } else if (g_get_monotonic_time() > runner.deadline) {
        report("settleTimeout", Json{{"before", runner.next}, {"seconds", SETTLE_BOUND_US / 1'000'000}});
        ++runner.round;
        step(runner);
    } else {
        settle_round(runner);
    }
    return G_SOURCE_REMOVE;
}

// GTK has sent what it had pending: wait for the X server to have done it,
// then (below every event source) for GDK to have handed out its events.
void after_frame(Runner &runner) {
    gdk_display_sync(gdk_display_get_default());
    g_idle_add_full(G_PRIORITY_LOW, after_events, new RoundToken{&runner, runner.round}, nullptr);
}

void on_after_paint(GdkFrameClock *clock, gpointer data) {
    // The connection owns the token and frees it once disconnected.
    const RoundToken token = *static_cast<RoundToken *>(data);
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(on_after_paint), data);
    if (token.round == token.runner->round) after_frame(*token.runner);
}

// A frame that never comes (the program quits first) leaves the token to the
// clock, which frees it with the connection.
void free_token(gpointer data, GClosure *) { delete static_cast<RoundToken *>(data); }

void settle_round(Runner &runner) {
    runner.configured = false;
    GtkWidget *pill = runner.shell->window("main") ? runner.shell->window("main")->gtk_window() : nullptr;
    GdkFrameClock *clock = pill && gtk_widget_get_mapped(pill) ? gtk_widget_get_frame_clock(pill) : nullptr;
    if (!clock) {
        after_frame(runner);
        return;
    }
    auto *token = new RoundToken{&runner, runner.round};
    g_signal_connect_data(clock, "after-paint", G_CALLBACK(on_after_paint), token, free_token, GConnectFlags{});
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

// The bound, should GTK's frame never come (a ConfigureNotify it waits for
// that the server never sends) or a page never hear its event.
gboolean settle_bound(gpointer data) {
    const std::unique_ptr<RoundToken> token(static_cast<RoundToken *>(data));
    Runner &runner = *token->runner;
    if (token->round != runner.round) return G_SOURCE_REMOVE;
    report("settleTimeout", Json{{"before", runner.next}, {"seconds", SETTLE_BOUND_US / 1'000'000}});
    runner.waiting_for_pages = false;
    ++runner.round;
    step(runner);
    return G_SOURCE_REMOVE;
}

void settle(Runner &runner) {
    ++runner.round;
    runner.deadline = g_get_monotonic_time() + SETTLE_BOUND_US;
    g_timeout_add(SETTLE_BOUND_US / 1000 + 1000, settle_bound, new RoundToken{&runner, runner.round});
    settle_round(runner);
}

Runner runner;

gboolean on_configure(GtkWidget *, GdkEvent *, gpointer) {
    runner.configured = true;
    return FALSE;
}

void start_when_ready();

// Nothing but the start-up fallback maps the pill before the page's show
// is let through.
gboolean on_first_map(GtkWidget *, GdkEvent *, gpointer) {
    if (runner.fallback_shown) return FALSE;
    runner.fallback_shown = true;
    if (const std::unique_ptr<platform::shell::Invocation> call = std::move(runner.held_page_show)) {
        app_main::invoke_handler(*call);
        runner.page_shown = true;
        start_when_ready();
    }
    return FALSE;
}

// The steps start, on a settled pill, once both pages hear the lock event
// and the pill's page has surfaced the pill.
void start_when_ready() {
    if (runner.started || runner.listening < 2 || !runner.page_shown || !runner.shell) return;
    runner.started = true;
    settle(runner);
}

}  // namespace

int main(int argc, char **argv) {
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [](Shell &shell) {
        listen_to_pages(shell, PAGE_SCRIPT, Start::when_bridge_ready, [](const std::string &label, const Json &message) {
            const std::string key = message.value("key", "");
            if (key == "lockEvent") {
                report("lockEvent", Json{{"label", label}, {"payload", message.value("value", Json())}});
                if (++runner.lock_events >= runner.lock_events_owed && runner.waiting_for_pages) settled(runner);
            }
            if (key == "listening") ++runner.listening;
            start_when_ready();
        });
        // The pill's page surfaces the pill itself once loaded (a hide and
        // a show); the steps must not race with it.
        shell.set_invoke_handler([](platform::shell::Invocation &call) {
            if (runner.started && !runner_dispatching && page_would_race_the_steps(call)) {
                call.reply.send(Json(nullptr));
                return true;
            }
            const bool page_show = !runner.started && call.command == "show_widget_window" && call.window_label == "main";
            if (page_show && !runner.fallback_shown) {
                runner.held_page_show = std::make_unique<platform::shell::Invocation>(std::move(call));
                return true;
            }
            const bool known = app_main::invoke_handler(call);
            if (page_show) {
                runner.page_shown = true;
                start_when_ready();
            }
            return known;
        });
    };
    hooks.after_windows = [](Shell &shell) {
        runner.shell = &shell;
        if (auto *pill = shell.window("main")) {
            g_signal_connect(pill->gtk_window(), "configure-event", G_CALLBACK(on_configure), nullptr);
            g_signal_connect(pill->gtk_window(), "map-event", G_CALLBACK(on_first_map), nullptr);
        }
    };
    return run_reporting_exit(argc, argv, hooks);
}
