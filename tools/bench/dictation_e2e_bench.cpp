// Key release to text delivered, on the whole road of a cloud dictation:
// the end-to-end test's desk (Xvfb, private PulseAudio, the program as the
// dictation probe, the fake cloud on 127.0.0.1 answering at once), twenty
// push-to-talk takes after one warm-up take. Latency records are written
// for cloud takes only, which is why this is the cloud leg. Prints the
// median and 90th percentile of "release_to_paste", of "release_to_paste"
// minus "transcription" (the upload and the server's time stand in for
// inference) and of the stages between them. Target: median key release
// to text delivered, inference excluded, at most 150 ms.
//
// Needs Xvfb, pulseaudio, espeak-ng, sox, dbus and gnome-keyring; run from the build tree:
//   tools/bench/dictation_e2e_bench
// (it runs itself again inside dbus-run-session).
#include "cli/options.h"
#include "dictation_e2e_fixture.h"
#include "support/session_bus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace {

using namespace dictation_e2e;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const double rank = p * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(rank));
    const auto high = static_cast<std::size_t>(std::ceil(rank));
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

}  // namespace

int main(int argc, char **argv) {
    tools::cli::Options options("dictation_e2e_bench",
                                "Key release to text delivered on the whole road of a cloud dictation, twenty takes on "
                                "the\nend-to-end test's desk (needs Xvfb, pulseaudio, espeak-ng and sox).");
    if (const auto end = options.parse(argc, argv)) return *end;
    // The sign-in stores its key with the Secret Service: the desk's
    // gnome-keyring on a session bus of the benchmark's own.
    constexpr const char *INSIDE = "QUILLORY_E2E_BENCH_BUS";
    if (!std::getenv(INSIDE)) return test_support::run_self_on_private_bus(INSIDE, std::vector<std::string>{});
    ::setenv("QUILLORY_TEST_TMP", QUILLORY_BENCH_TMP, 0);
    ::setenv("QUILLORY_SOURCE_DIR", QUILLORY_SOURCE_DIR, 0);
    ::setenv("QUILLORY_BINARY_DIR", QUILLORY_BINARY_DIR, 0);
    ::setenv("QUILLORY_ANALYTICS_URL", "http://127.0.0.1:9", 1);
    fs::create_directories(QUILLORY_BENCH_TMP);
    constexpr int TAKES = 20;
    try {
        Desk desk("dictation_e2e_bench");
        desk.start(QUILLORY_DICTATION_PROBE);
        if (const std::string failed = desk.sign_in(); !failed.empty()) {
            std::fprintf(stderr, "sign-in failed: %s\n", failed.c_str());
            return 1;
        }
        const json cloud = desk.select({{"kind", "cloud"}, {"language", nullptr}}, "bench-cloud");
        if (cloud.value("ok", json::object()).value("readiness", "") != "ready" || !desk.wait_available()) {
            std::fprintf(stderr, "the cloud engine could not be selected\n");
            return 1;
        }
        for (int take = 0; take <= TAKES; ++take) {
            if (!desk.take() || desk.client().next_paste() != SENTENCE) {
                std::fprintf(stderr, "take %d did not land:\n%s\n", take, desk.stderr_text().c_str());
                return 1;
            }
            if (desk.wait_for_latency_records(static_cast<std::size_t>(take) + 1).size() <
                static_cast<std::size_t>(take) + 1) {
                std::fprintf(stderr, "take %d wrote no latency record\n", take);
                return 1;
            }
        }
        const auto records = desk.latency_records();
        std::map<std::string, std::vector<double>> stages;
        const char *names[] = {"release_to_paste",  "release_to_intake_stop",  "release_to_capture_stop",
                               "release_to_command", "audio_prepare", "transcription", "delivery"};
        for (std::size_t i = 1; i < records.size(); ++i) {  // the first is the warm-up
            const json &ms = records[i]["stages_ms"];
            for (const char *name : names)
                if (ms.contains(name)) stages[name].push_back(ms[name].get<double>());
            if (ms.contains("release_to_paste") && ms.contains("transcription"))
                stages["release_to_paste - transcription"].push_back(ms["release_to_paste"].get<double>() -
                                                                      ms["transcription"].get<double>());
        }
        std::printf("%d cloud takes (fake cloud answering at once), milliseconds\n", TAKES);
        std::printf("%-36s %5s %9s %9s\n", "stage", "n", "median", "p90");
        // "release_to_intake_stop" is recorded only for takes whose release
        // closes the intake at once (a push-to-talk key of Fn alone); a
        // Control+Alt release waits for a quiet tail first, which
        // "release_to_capture_stop" shows.
        for (const char *name : {"release_to_paste", "release_to_paste - transcription", "release_to_intake_stop",
                                 "release_to_capture_stop", "release_to_command", "audio_prepare", "transcription",
                                 "delivery"}) {
            const auto &values = stages[name];
            std::printf("%-36s %5zu %9.2f %9.2f\n", name, values.size(), percentile(values, 0.5),
                        percentile(values, 0.9));
        }
        const double excluded = percentile(stages["release_to_paste - transcription"], 0.5);
        std::printf("target: median release to paste, inference excluded, <= 150 ms: %s (%.2f ms)\n",
                    excluded <= 150.0 ? "met" : "missed", excluded);
        const auto status = desk.stop();
        if (status != 0 || desk.left_behind() != 0) {
            std::fprintf(stderr, "the program ended with %d and left %d processes behind\n", status.value_or(-1),
                         desk.left_behind());
            return 1;
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
