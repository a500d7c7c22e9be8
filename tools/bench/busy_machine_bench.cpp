// Whether a dictation stays fast on a busy machine and the engine's threads
// rest after it, through the C interface: the take of capi_stream_bench (the
// 0.6-billion-parameter cache-aware transducer, Q8_0, a 10 s utterance, the
// desktop program's recogniser), streamed and as one offline recognition,
// timed with the engine's own thread choice and with the engine held to one
// thread (TESSARO_THREADS=1)
//   1. quiet;
//   2. busy, beside a CPU burner of twice as many spinning processes as the
//      processors the bench may run on: once with the burner in one session
//      of its own, as another program started elsewhere would be (with the
//      kernel's automatic grouping the processors are shared between
//      sessions before they are shared between their threads), and once
//      with the burner in the benchmark's own session, where every burning
//      process competes with the engine's threads one for one;
// and the CPU time the engine's threads (every thread of the process but
// the calling one, which sleeps) spend in the second after a take, the
// recogniser still open (summed from /proc/self/task/*/schedstat).
//
// Each row runs in a process of its own. The engine reads TESSARO_THREADS
// when a recogniser is made, so that process holds both recognisers and
// times their takes in turns (own choice, one thread, one thread, own
// choice, ...): a change in the machine's load falls on both alike, and the
// row's ratio is the median of the ratios of neighbouring takes. On a shared
// machine one take varies by a fifth or more from the next, so a row takes
// eight pairs by default and prints the middle half of its ratios beside the
// median: a goal is resolved only where that range stays on one side of it.
// Beside each take's wall time the row gives the CPU time of the whole
// process (every engine thread), which tells a choice that waited from one
// that burnt processors for nothing. The environment otherwise passes through
// unchanged (leave OMP_WAIT_POLICY unset to measure what users get).
//
// Goals: busy <= 2 x one-thread quiet; the engine's own choice <= 1.1 x one
// thread in every row, streamed and offline; the second after a take <= 1 %
// of a core; quiet no slower than before (compare with the README's figure).
//
// The first take of each recogniser is left out of the row's figures (it
// pays for first-touch of the weights and the graphs' allocation) but is
// printed beside them: it is also the take that starts on an allowance made
// before the machine was crowded.
//
// --rows picks rows by name (comma-separated; all by default): stream:quiet,
// stream:busy (burners in a session of their own), stream:busy-shared (in the
// engine's session), the same three for offline, and rest.
//
// usage: busy_machine_bench [--model-dir DIR] [--seconds S] [--runs N] [--burners N] [--timeout S] [--rows LIST]

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_models.h"
#include "capi_take.h"
#include "cli/options.h"

namespace {

// The processors this process may run on: under taskset or a container's
// CPU set that is fewer than the machine has, and it is what the burners
// and the engine compete for.
unsigned allowed_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Nanoseconds on a processor so far of every thread of this process, by
// thread id and name.
std::map<std::string, std::pair<std::string, long long>> thread_cpu_ns() {
    std::map<std::string, std::pair<std::string, long long>> out;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return out;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream in(dir + "/schedstat");
        long long on_cpu = 0;
        if (!(in >> on_cpu)) continue;
        std::ifstream comm(dir + "/comm");
        std::string name;
        std::getline(comm, name);
        out[entry->d_name] = {name, on_cpu};
    }
    closedir(tasks);
    return out;
}

// Seconds on a processor so far of every thread of this process.
double process_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The value a `q` share of `v` lies at or below (nearest rank).
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(rank, v.size() - 1)];
}

// ---- child: one measurement ---------------------------------------------------------------------

// One offline recognition of the whole utterance, in seconds.
double offline_take(tessaro_asr_recognizer* recognizer, const std::vector<float>& audio) {
    const tessaro_asr_recognition_options options = tessaro_asr_recognition_options_default();
    tessaro_asr_result* result = nullptr;
    const auto start = Clock::now();
    bench::check(tessaro_asr_recognize_f32(recognizer, &options, audio.data(), audio.size(), 16000, &result),
                 "tessaro_asr_recognize_f32");
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    tessaro_asr_result_destroy(result);
    return s;
}

// The recogniser the desktop program makes, held to `threads` (0: the
// engine's own choice, as the environment says).
tessaro_asr_recognizer* make_recognizer(const std::string& model, int threads) {
    if (threads <= 0) return bench::create_desktop_recognizer(model);
    const char* before = std::getenv("TESSARO_THREADS");
    const std::string kept = before != nullptr ? before : "";
    setenv("TESSARO_THREADS", std::to_string(threads).c_str(), 1);
    tessaro_asr_recognizer* recognizer = bench::create_desktop_recognizer(model);
    if (before != nullptr) setenv("TESSARO_THREADS", kept.c_str(), 1);
    else unsetenv("TESSARO_THREADS");
    return recognizer;
}

// `what`: "rest", or the take ("stream" or "offline") to time.
int measure(const std::string& what, const fs::path& model_dir, double seconds, int runs) {
    const std::vector<float> audio = bench::spoken_utterance(model_dir, seconds);
    const std::string model = bench::ensure_transducer_0_6b(model_dir, GGML_TYPE_Q8_0);
    const bool offline = what == "offline";
    // With TESSARO_TIMING the engine's lines of each take follow its name.
    const bool timing = std::getenv("TESSARO_TIMING") != nullptr;
    struct Take {
        double wall_s, cpu_s;
    };
    auto time_take = [&](tessaro_asr_recognizer* recognizer, const char* name) {
        if (timing) std::fprintf(stderr, "[take] %s\n", name);
        const double cpu_before = process_cpu_s();
        const double s = offline ? offline_take(recognizer, audio) : bench::take(recognizer, audio).total_s;
        const Take take{s, process_cpu_s() - cpu_before};
        if (timing) std::fprintf(stderr, "[take] %s: %.3f s (CPU %.3f s)\n", name, take.wall_s, take.cpu_s);
        return take;
    };
    if (what == "rest") {
        tessaro_asr_recognizer* recognizer = make_recognizer(model, 0);
        bench::take(recognizer, audio);  // first-touch of weights and graph allocation stay out
        std::vector<double> percents;
        for (int r = 0; r < runs; ++r) {
            bench::take(recognizer, audio);
            const auto before = thread_cpu_ns();
            const auto from = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
            long long used = 0;
            for (const auto& [tid, now] : thread_cpu_ns()) {
                // The caller's own thread is the benchmark's, asleep here.
                if (tid == std::to_string(getpid())) continue;
                const auto it = before.find(tid);
                const long long spent = now.second - (it == before.end() ? 0 : it->second.second);
                used += spent;
                // Who did it, for a figure above the goal.
                if (spent > 1000000)
                    std::fprintf(stderr, "[rest] thread %s (%s): %.2f ms\n", tid.c_str(), now.first.c_str(), spent / 1e6);
            }
            percents.push_back(static_cast<double>(used) / 1e9 / elapsed * 100.0);
        }
        std::printf("%.3f\n", bench::median(percents));
        tessaro_asr_destroy(recognizer);
        return 0;
    }
    tessaro_asr_recognizer* own = make_recognizer(model, 0);
    tessaro_asr_recognizer* one = make_recognizer(model, 1);
    // First-touch of weights and graph allocation stay out of the pairs.
    const Take own_first_take = time_take(own, "own choice, first");
    const Take one_first_take = time_take(one, "one thread, first");
    std::vector<double> own_s, one_s, own_cpu, one_cpu, ratios;
    for (int r = 0; r < runs; ++r) {
        // Turns alternate, so neither recogniser always follows the other.
        const bool own_first = r % 2 == 0;
        const Take first = time_take(own_first ? own : one, own_first ? "own choice" : "one thread");
        const Take second = time_take(own_first ? one : own, own_first ? "one thread" : "own choice");
        const Take& mine = own_first ? first : second;
        const Take& single = own_first ? second : first;
        own_s.push_back(mine.wall_s);
        one_s.push_back(single.wall_s);
        own_cpu.push_back(mine.cpu_s);
        one_cpu.push_back(single.cpu_s);
        ratios.push_back(mine.wall_s / single.wall_s);
    }
    std::printf("%.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", bench::median(own_s), bench::median(one_s),
                bench::median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75), bench::median(own_cpu),
                bench::median(one_cpu), own_first_take.wall_s, one_first_take.wall_s);
    tessaro_asr_destroy(one);
    tessaro_asr_destroy(own);
    return 0;
}

// ---- parent ---------------------------------------------------------------------------------------

// Processes that spin on a processor each. `own_session`: all of them in
// one session of their own, as another program started elsewhere would be;
// otherwise in the benchmark's session beside the engine.
struct Burner {
    std::vector<pid_t> pids;
    pid_t leader = -1;  // the own session's first process; its group holds them all
    Burner(int count, bool own_session) {
        if (count <= 0) return;
        if (own_session) {
            leader = fork();
            if (leader == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
                setsid();
                for (int i = 1; i < count; ++i)
                    if (fork() == 0) {
                        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the leader
                        spin();
                    }
                spin();
            }
            return;
        }
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                spin();
            }
            pids.push_back(pid);
        }
    }
    ~Burner() {
        if (leader > 0) {
            kill(-leader, SIGKILL);  // the leader's process group: every burner of the session
            kill(leader, SIGKILL);   // in case it had not made its session yet
            waitpid(leader, nullptr, 0);
        }
        for (const pid_t pid : pids) kill(pid, SIGKILL);
        for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
    [[noreturn]] static void spin() {
        volatile double x = 1.0;
        for (;;) x = x * 1.0000001 + 1e-9;
    }
};

// Runs this program again as `--measure what`; the numbers it prints, or
// none after `timeout_s` or a failure.
std::vector<double> run_child(const char* self, const std::string& what, const std::vector<std::string>& args,
                              int timeout_s) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<const char*> argv = {self, "--measure", what.c_str()};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(self, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            timed_out = true;
            break;
        }
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<double> numbers;
    std::istringstream in(text);
    for (double v = 0; in >> v;) numbers.push_back(v);
    return numbers;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    double seconds = 10.0;
    int runs = 8;
    int burners = 2 * static_cast<int>(allowed_processors());
    int timeout_s = 600;
    std::string measuring;
    std::string rows_wanted;
    tools::cli::Options options("busy_machine_bench",
                                "Whether a dictation stays fast on a busy machine and the engine's threads rest after\n"
                                "it: the 0.6B cache-aware transducer's take through the C interface, quiet and beside\n"
                                "a CPU burner. Generates its model and utterance on the first run.");
    options.value("--model-dir", "DIR", "where the generated model and utterance are kept", model_dir)
            .value("--seconds", "S", "seconds of audio", seconds)
            .value("--runs", "N", "pairs of takes of each row", runs, 1)
            .value("--burners", "N", "burning processes", burners, 0)
            .value("--timeout", "S", "the longest a row may take", timeout_s, 1)
            .value("--rows", "LIST", "the rows to run, by name (all by default)",
                   [&rows_wanted](std::string_view text) {
                       rows_wanted = "," + std::string(text) + ",";
                       return true;
                   })
            .value("--measure", "ROW", "(how the bench runs a row in a process of its own)", measuring);
    if (const auto end = options.parse(argc, argv)) return *end;
    auto wanted = [&](const std::string& name) {
        return rows_wanted.empty() || rows_wanted.find("," + name + ",") != std::string::npos;
    };
    {
        const std::string known = ",stream:quiet,stream:busy,stream:busy-shared,offline:quiet,offline:busy,"
                                  "offline:busy-shared,rest,";
        std::istringstream names(rows_wanted);
        for (std::string name; std::getline(names, name, ',');)
            if (!name.empty() && known.find("," + name + ",") == std::string::npos) {
                std::fprintf(stderr, "busy_machine_bench: no row '%s'; the rows are %s\n", name.c_str(),
                             known.substr(1, known.size() - 2).c_str());
                return 2;
            }
    }
    if (!measuring.empty()) return measure(measuring, model_dir, seconds, runs);

    // Made here once, so no child generates it under the burner.
    fs::create_directories(model_dir);
    bench::ensure_transducer_0_6b(model_dir, GGML_TYPE_Q8_0);
    bench::spoken_utterance(model_dir, seconds);

    const std::vector<std::string> args = {"--model-dir", model_dir.string(), "--seconds", std::to_string(seconds),
                                           "--runs", std::to_string(runs)};
    const char* self = "/proc/self/exe";
    double load_at_start = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load_at_start) != 1) load_at_start = 0;
        std::fclose(f);
    }
    // Per take kind: quiet and busy rows, each timed with the engine's own
    // thread choice and with one thread in turns beside the same burner.
    struct Row {
        bool run = false;
        double own = -1, one = -1, ratio = -1, ratio_low = -1, ratio_high = -1, own_cpu = -1, one_cpu = -1,
               own_first = -1, one_first = -1;
    };
    auto row_of = [](const std::vector<double>& f) {
        return f.size() == 9 ? Row{true, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]} : Row{true};
    };
    struct Kind {
        const char* name;
        Row quiet, busy, busy_shared;
    };
    std::vector<Kind> kinds = {{"stream"}, {"offline"}};
    for (Kind& k : kinds) {
        const std::string name = k.name;
        if (wanted(name + ":quiet")) k.quiet = row_of(run_child(self, k.name, args, timeout_s));
        if (wanted(name + ":busy")) {
            Burner burner(burners, true);
            k.busy = row_of(run_child(self, k.name, args, timeout_s));
        }
        if (wanted(name + ":busy-shared")) {
            Burner burner(burners, false);
            k.busy_shared = row_of(run_child(self, k.name, args, timeout_s));
        }
    }
    const bool rest_run = wanted("rest");
    const std::vector<double> rest_figures = rest_run ? run_child(self, "rest", args, timeout_s) : std::vector<double>{};
    const double rest = rest_figures.size() == 1 ? rest_figures[0] : -1;

    auto seconds_or_timeout = [&](double s) {
        return s < 0 ? "not measured (time-out " + std::to_string(timeout_s) + " s or failure)" : std::to_string(s) + " s";
    };
    std::printf("one %.1f s take through the C interface (0.6B cache-aware transducer, Q8_0), median of %d pairs "
                "of takes in turns\n",
                seconds, runs);
    std::printf("  OMP_WAIT_POLICY=%s\n", std::getenv("OMP_WAIT_POLICY") ? std::getenv("OMP_WAIT_POLICY") : "(unset)");
    std::printf("  load average when it started: %.1f\n", load_at_start);
    if (std::ifstream autogroup("/proc/sys/kernel/sched_autogroup_enabled"); autogroup) {
        int enabled = 0;
        autogroup >> enabled;
        std::printf("  the kernel groups processes by session: %s\n", enabled != 0 ? "yes" : "no");
    }
    auto row = [&](const char* name, const Row& r) {
        if (!r.run) return false;
        std::printf("  %-52s own choice %s, one thread %s", name, seconds_or_timeout(r.own).c_str(),
                    seconds_or_timeout(r.one).c_str());
        if (r.ratio > 0) {
            // Resolved only where the middle half of the pairs agrees.
            const char* verdict = r.ratio_high <= 1.1 ? "met"
                                  : r.ratio_low > 1.1 ? "missed"
                                  : r.ratio <= 1.1    ? "met by the median, not resolved"
                                                      : "missed by the median, not resolved";
            std::printf("  (own / one %.2f, middle half %.2f-%.2f, goal <= 1.1: %s)", r.ratio, r.ratio_low,
                        r.ratio_high, verdict);
        }
        std::printf("\n");
        if (r.own_cpu >= 0)
            std::printf("  %-52s CPU of the process per take: own choice %.2f s, one thread %.2f s\n", "", r.own_cpu,
                        r.one_cpu);
        if (r.own_first >= 0)
            std::printf("  %-52s first takes (left out): own choice %.2f s, one thread %.2f s\n", "", r.own_first,
                        r.one_first);
        return true;
    };
    const unsigned cpus = allowed_processors();
    for (const Kind& k : kinds) {
        if (!k.quiet.run && !k.busy.run && !k.busy_shared.run) continue;
        std::printf(" %s take:\n", k.name);
        row("quiet:", k.quiet);
        const std::string own_session = std::to_string(burners) + " burners on " + std::to_string(cpus) +
                                        " processors, in a session of their own:";
        const std::string same_session = std::to_string(burners) + " burners, in the engine's session:";
        if (row(own_session.c_str(), k.busy) && k.busy.own > 0 && k.quiet.one > 0)
            std::printf("    busy / one-thread quiet:  %.2f  (goal <= 2: %s)\n", k.busy.own / k.quiet.one,
                        k.busy.own / k.quiet.one <= 2.0 ? "met" : "missed");
        if (row(same_session.c_str(), k.busy_shared) && k.busy_shared.own > 0 && k.quiet.one > 0)
            std::printf("    busy / one-thread quiet:  %.2f  (one thread's fair share is %u/%d of a processor)\n",
                        k.busy_shared.own / k.quiet.one, cpus, burners + 1);
    }
    if (!rest_run) return 0;
    if (rest >= 0)
        std::printf("  CPU in the second after a take:       %.2f %% of a core  (goal <= 1 %%: %s)\n", rest,
                    rest <= 1.0 ? "met" : "missed");
    else
        std::printf("  CPU in the second after a take:       not measured\n");
    return 0;
}
