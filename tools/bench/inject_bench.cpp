// Time of one X11 paste into the test text client under Xvfb, with the
// window manager honouring activation at once: the owned clipboard set
// (its fixed 15 ms pause included), the activation request and wait, and
// the XTEST keystrokes. The capture at the start of a take and the client's
// read of the clipboard are outside the timing. Target: median at most 40 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "benchmark_main.h"
#include "injection/linux.h"
#include "support/x11/session.h"

namespace {

std::unique_ptr<test_support::x11::Desk> desk;
std::unique_ptr<test_support::x11::TextClient> client;

void BM_InjectText(benchmark::State &state) {
    const std::string text = "A dictated sentence of ordinary length, with an accent: d\u00e9j\u00e0 vu.";
    for (auto _ : state) {
        state.PauseTiming();
        injection::linux::save_foreground_window();
        state.ResumeTiming();
        auto outcome = injection::linux::inject_text(text);
        state.PauseTiming();
        if (!outcome || *outcome != injection::InjectOutcome::Pasted || client->next_paste() != text) {
            state.SkipWithError("the paste did not arrive");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InjectText)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    // The flags first: --help or a refused flag ends the bench before it
    // starts an X server.
    if (const auto end = bench::read_benchmark_flags(
                argc, argv, "One X11 paste into the test text client under Xvfb (Xvfb must be installed)."))
        return *end;
    ::setenv("QUILLORY_BINARY_DIR", QUILLORY_BENCH_BINARY_DIR, 0);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    const auto folder = std::filesystem::temp_directory_path() / ("inject-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    desk = std::make_unique<test_support::x11::Desk>();
    client = std::make_unique<test_support::x11::TextClient>(folder / "paste");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    client.reset();
    desk.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
