// The push-to-talk listener's costs. The callback's cost for a key that is
// in no combo (the listener sees every key of the desktop); target median
// at most 5 µs. And under Xvfb, from an XTEST press completing the combo to
// "push-to-talk-start" handed to the shell; target median at most 10 ms.
#include <benchmark/benchmark.h>

#include "audio/capture.h"
#include "benchmark_main.h"
#include "commands/audio.h"
#include "utils/push_to_talk.h"
#include "utils/push_to_talk/linux.h"

#include "support/x11/session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace ptt = utils::push_to_talk;
namespace kl = platform::key_listener;

// The shell as the bench sees it: start events are noted, main-thread work
// runs at once.
class BenchApp final : public ptt::AppHandle {
public:
    std::expected<void, std::string> emit(std::string_view event, const platform::shell::Json &) override {
        std::lock_guard lock(mutex);
        if (event == "push-to-talk-start") ++starts;
        if (event == "push-to-talk-stop") ++stops;
        changed.notify_all();
        return {};
    }
    bool has_window(std::string_view label) override { return label == "main"; }
    std::expected<void, std::string> post_to_main(std::function<void()> work) override {
        work();
        return {};
    }
    void surface_widget_window_if_hidden() override {}
    // The bench starts no capture, so a release has nothing to pause.
    void pause_released_capture(const std::string &, bool, bool, std::string_view) override {}
    std::uint64_t now_ms() override { return commands::audio::now_ms(); }
    std::optional<std::string> appimage_path() override { return std::nullopt; }

    // Waits until `count` events of the kind were handed over.
    bool wait(const int &counter, int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return counter >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    int stops = 0;
};

void BM_CallbackKeyOutsideEveryCombo(benchmark::State &state) {
    auto app = std::make_shared<BenchApp>();
    ptt::set_configured_key("Control+Alt");
    ptt::set_toggle_configured_key("Control+Shift+KeyT");
    bool pressed = true;
    for (auto _ : state) {
        ptt::linux::handle_listener_event(app, {pressed ? kl::EventKind::key_press : kl::EventKind::key_release, "KeyQ", {}});
        pressed = !pressed;
    }
    ptt::clear_pressed_keys();
}
BENCHMARK(BM_CallbackKeyOutsideEveryCombo)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(true);

void BM_XtestPressToStartEvent(benchmark::State &state) {
    test_support::x11::Desk desk;
    Display *display = XOpenDisplay(nullptr);
    auto key = [&](KeySym sym, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, 0);
        XSync(display, False);
    };
    auto app = std::make_shared<BenchApp>();
    ptt::set_configured_key("Control+Alt");
    ptt::set_toggle_configured_key(std::nullopt);
    if (!ptt::start_listener(app)) {
        state.SkipWithError("the listener did not start");
        return;
    }
    // Live once a held Alt shows among the pressed keys.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool live = false;
    while (!live && std::chrono::steady_clock::now() < until) {
        key(XK_Alt_L, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto held = ptt::pressed_keys();
        live = std::ranges::find(held, "Alt") != held.end();
        key(XK_Alt_L, false);
    }
    if (!live) {
        state.SkipWithError("the listener never heard a key");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        key(XK_Control_L, true);
        const int before = app->starts;
        state.ResumeTiming();
        key(XK_Alt_L, true);
        if (!app->wait(app->starts, before + 1)) {
            state.SkipWithError("no push-to-talk-start");
            break;
        }
        state.PauseTiming();
        const int stops = app->stops;
        key(XK_Alt_L, false);
        key(XK_Control_L, false);
        app->wait(app->stops, stops + 1);
        if (auto id = ptt::shortcut_session_id()) ptt::finish_recording_session(*id);
        state.ResumeTiming();
    }
    ptt::linux::stop_listener_linux_keyhook();
    // The last release's tail thread ends before the X server goes.
    (void)audio::capture::ACTIVE_RELEASE_TAILS.wait_drained_for(std::chrono::seconds(10));
    XCloseDisplay(display);
}
BENCHMARK(BM_XtestPressToStartEvent)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    ::setenv("QUILLORY_BINARY_DIR", QUILLORY_BENCH_BINARY_DIR, 0);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    if (const auto end = bench::read_benchmark_flags(argc, argv,
                                                     "The push-to-talk listener's callback, and an XTEST press to its "
                                                     "start event under Xvfb."))
        return *end;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
