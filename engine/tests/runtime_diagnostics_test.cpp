// The diagnostics switches, each read once per process: the probe program
// runs a real session under chosen environment variables and its output is
// checked for the report lines.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "runtime_test_support.h"

namespace {

// Runs the probe with exactly these TESSARO_* variables (value nullopt: unset).
std::string run_probe(const std::map<std::string, std::optional<std::string>>& env, const std::string& extra = "") {
    static const char* kSwitches[] = {"TESSARO_TIMING", "TESSARO_MEMSTATS", "TESSARO_SCHEDULE_CAPTURE",
                                      "TESSARO_LOG_PLACEMENT"};
    for (const char* name : kSwitches) {
        unsetenv(name);
    }
    for (const auto& [name, value] : env) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        }
    }
    const std::string model = (runtime_test::scratch_dir() / "probe.gguf").string();
    const std::string command = std::string(std::getenv("RUNTIME_DIAGNOSTICS_PROBE")) + " " + model + " " + extra + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        size_t n;
        while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
            output.append(chunk.data(), n);
        }
        EXPECT_EQ(pclose(pipe), 0) << output;
    }
    for (const char* name : kSwitches) {
        unsetenv(name);
    }
    return output;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

TEST(SessionDiagnostics, AllSwitchesOffPrintNoReports) {
    const std::string out = run_probe({});
    EXPECT_EQ(count(out, "[timing]"), 0u);
    EXPECT_EQ(count(out, "[memstats]"), 0u);
    EXPECT_EQ(count(out, "placement:"), 0u);
    EXPECT_EQ(count(out, "== proj ==\n  <no snapshot — call Session::run() first>\n\n"), 1u) << out;
}

TEST(SessionDiagnostics, TimingLinePerRunEvenWithAnEmptyValue) {
    const std::string out = run_probe({{"TESSARO_TIMING", ""}});
    EXPECT_EQ(count(out, "[timing] session out="), 2u) << out;
    EXPECT_NE(out.find(" nodes="), std::string::npos);
    EXPECT_NE(out.find(" alloc="), std::string::npos);
    EXPECT_NE(out.find(" ms\n"), std::string::npos);
}

TEST(SessionDiagnostics, MemoryStatisticsAtInitUploadAndNewGraphs) {
    const std::string out = run_probe({{"TESSARO_MEMSTATS", "1"}});
    EXPECT_EQ(count(out, "[memstats] session-init sched_graph_size=65536\n"), 1u) << out;
    EXPECT_EQ(count(out, "[memstats] model-container device="), 1u);
    EXPECT_EQ(count(out, "[memstats] cache-entry out="), 1u);  // the second run is a hit
    EXPECT_NE(out.find("(entries now 1)\n"), std::string::npos);
    EXPECT_NE(out.find("[memstats]   "), std::string::npos);  // the largest-tensor listing
    EXPECT_NE(out.find(" tensors, "), std::string::npos);
}

TEST(SessionDiagnostics, PlacementLogOnlyWhenValueBeginsWithOne) {
    for (const std::string value : {"0", "yes", ""}) {
        EXPECT_EQ(count(run_probe({{"TESSARO_LOG_PLACEMENT", value}}), "placement:"), 0u) << value;
    }
    for (const std::string value : {"1", "1yes"}) {
        const std::string out = run_probe({{"TESSARO_LOG_PLACEMENT", value}});
        EXPECT_NE(out.find("placement: proj.weight"), std::string::npos) << out;
        EXPECT_NE(out.find("-> CPU\n"), std::string::npos);
        EXPECT_NE(out.find("placement: x "), std::string::npos);  // graph inputs, at both builds
        EXPECT_EQ(count(out, "placement: x "), 2u);
    }
}

TEST(SessionDiagnostics, ScheduleCaptureFeedsTheCpuOnlyReport) {
    const std::string out = run_probe({{"TESSARO_SCHEDULE_CAPTURE", "1"}});
    EXPECT_NE(out.find("== before ==\n  <no snapshot — call Session::run() first>\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("== proj ==\ncached graphs: 1\nbackend summary:\n  CPU: "), std::string::npos) << out;
    EXPECT_NE(out.find("sample (first "), std::string::npos);
    EXPECT_NE(out.find("  -> CPU\n"), std::string::npos);
    EXPECT_NE(out.find("CPU-only run (no GPU backend to fall back from) ✓\n\n"), std::string::npos);
    EXPECT_EQ(out.find("CPU-fallback"), std::string::npos);
}

TEST(SessionDiagnostics, ChangingAVariableAfterTheFirstRunHasNoEffect) {
    const std::string out = run_probe({{"TESSARO_TIMING", "1"}}, "--unset-after-first-run");
    EXPECT_EQ(count(out, "[timing] session out="), 2u) << out;
}
