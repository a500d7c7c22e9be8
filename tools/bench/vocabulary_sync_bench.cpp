// Dictionary sync with a full library (10,000 words, each with one spoken
// form: 10,000 corrections), on real files in a temporary data folder and
// against the loopback fake sync service (HTTPS with the test certificate),
// the process pinned to 4 cores:
//   0. the first `vocabulary_sync_status` of the process, which has no
//      earlier count (and no summary of one) to start from;
//   1. the first upload of the whole library, one sync run: its time, the
//      bytes it wrote to disk (/proc/self/io write_bytes: the state file and
//      the database together) against the state file's final size, and the
//      slowest `vocabulary_sync_status` asked from another thread meanwhile;
//   2. `vocabulary_sync_status` when idle;
//   3. a sync run with nothing to send: its time and the bytes it wrote;
//   3a. a new process (this program again, on the same files) opens the
//      library, then asks its first `vocabulary_sync_status`, answered from
//      the summary the last run left; then the first status after the
//      library changed (a word renamed in that process), counted from the
//      fingerprints the summary names without reading the state; then,
//      with the summary gone (missing or damaged, as after an upgrade), its
//      first status, which reads the whole state;
//   4. edit, then status: one edit of the library, the status right after
//      it, and the run that uploads the edit with the bytes it wrote;
//   5. status while editing during an upload: a run uploads 5,000 changed
//      words while one word after another is edited, each edit followed by
//      a status.
// Targets: upload <= 15 s writing <= 3x the final state file; status <= 50
// ms in every row and never waiting for a run; a run with nothing to send
// <= 100 ms, and one that uploads one edit, writing <= 64 KB.
#include "auth/service.h"
#include "auth/testing.h"
#include "cli/options.h"
#include "commands/vocabulary_sync.h"
#include "main/managed_state.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "support/test_certificate.h"
#include "vocabulary/mod.h"
#include "vocabulary_sync_server.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace sync = commands::vocabulary_sync;
using Clock = std::chrono::steady_clock;

constexpr std::size_t WORDS = 10'000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes this process has caused to be written to storage so far.
std::uint64_t written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

void pin_to_four_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t four;
    CPU_ZERO(&four);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &four);
            ++taken;
        }
    (void)::sched_setaffinity(0, sizeof four, &four);
}

// Every word with one spoken form that becomes it, filled in one merge.
void fill(vocabulary::VocabularyV2Repository &library) {
    std::vector<quillory_contracts::VocabularyTerm> terms;
    std::vector<quillory_contracts::VocabularyRule> rules;
    for (std::size_t i = 0; i < WORDS; ++i) {
        quillory_contracts::VocabularyTerm term;
        term.id = vocabulary::v2::uuid();
        term.preferred_spelling = "Word" + std::to_string(i);
        term.enabled = true;
        term.recognition_hint = true;
        term.created_at = term.updated_at = "2026-01-01T00:00:00+00:00";
        auto rule = vocabulary::v2::rule_from_alias(term, "spoken word " + std::to_string(i));
        terms.push_back(std::move(term));
        rules.push_back(std::move(rule));
    }
    const auto revision = library.snapshot().value().revision;
    auto merged = library.merge_synced_entities(std::move(terms), std::move(rules), {}, {}, revision);
    if (!merged) {
        std::fprintf(stderr, "fill failed: %s\n", merged.error().c_str());
        std::exit(1);
    }
}

// Gives word `index` of the library a new spelling, as the page does.
bool rename_word(vocabulary::VocabularyV2Repository &library, std::size_t index, const std::string &spelling) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto snapshot = library.snapshot().value();
        quillory_contracts::VocabularyTerm term = snapshot.terms.at(index);
        term.preferred_spelling = spelling;
        quillory_contracts::VocabularyMutationRequest edit;
        edit.operation_id = vocabulary::v2::uuid();
        edit.expected_revision = snapshot.revision;
        edit.mutation.value = quillory_contracts::VocabularyMutation::UpsertTerm{term};
        auto edited = library.mutate(std::move(edit));
        if (edited) return true;
        if (!edited.error().starts_with("VOCABULARY_REVISION_CONFLICT")) {
            std::fprintf(stderr, "edit failed: %s\n", edited.error().c_str());
            return false;
        }
    }
    std::fprintf(stderr, "edit failed three times on a revision conflict\n");
    return false;
}

platform::shell::CommandResult status_call(const platform::shell::StateStore &states) {
    platform::shell::Invocation call;
    call.command = "vocabulary_sync_status";
    call.window_label = "dashboard";
    call.states = &states;
    return sync::vocabulary_sync_status(call);
}

// What the new process of row 3a finds or does before its first status.
enum class NewProcess { unchanged, rename_first, no_summary };

constexpr std::string_view new_process_flag(NewProcess kind) {
    switch (kind) {
    case NewProcess::unchanged: return "--unchanged";
    case NewProcess::rename_first: return "--rename-first";
    case NewProcess::no_summary: return "--no-summary";
    }
    return "";
}

// The new process of row 3a: the files of the parent's data folder, the
// same account signed in, and nothing of the parent's memory.
int first_status_process(const std::string &origin, const std::string &account, NewProcess kind) {
    const bool rename_first = kind == NewProcess::rename_first;
    platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
    platform::shell::StateStore states;
    auto auth = std::make_shared<auth::SharedAuthService>(origin, origin);
    states.manage(auth);
    auth::testing::sign_in(auth->service(), account);
    auto start = Clock::now();
    auto library = vocabulary::v2_repository_for_account(account);
    if (!library) {
        std::fprintf(stderr, "open failed: %s\n", library.error().c_str());
        return 1;
    }
    const double opened = ms_since(start);
    const std::string spelling = (*library)->snapshot().value().terms.at(1).preferred_spelling;
    if (rename_first && !rename_word(**library, 1, "Renamed in the new process")) return 1;
    start = Clock::now();
    auto reply = status_call(states);
    const double took = ms_since(start);
    if (!reply) {
        std::fprintf(stderr, "status failed: %s\n", reply.error().dump().c_str());
        return 1;
    }
    // The parent goes on with the library it holds: the content is left as
    // it found it.
    if (rename_first && !rename_word(**library, 1, spelling)) return 1;
    if (rename_first) {
        std::printf("first status after the library changed, new process: %.1f ms (target 50 ms)\n", took);
    } else if (kind == NewProcess::no_summary) {
        std::printf("first status without a summary, new process: %.1f ms (target 50 ms)\n", took);
    } else {
        std::printf("a new process: opening the library %.0f ms, then its first status %.1f ms (target 50 ms)\n",
                    opened, took);
    }
    return 0;
}

int run_new_process(const std::string &origin, const std::string &account, NewProcess kind) {
    if (kind == NewProcess::no_summary) {
        std::error_code ignored;
        fs::remove(sync::state_path(account).value().parent_path() / "sync-state.summary", ignored);
    }
    // By its own name rather than /proc/self/exe, so that a profiler of the
    // bench can name the child's functions.
    std::error_code unresolved;
    const std::string self = fs::read_symlink("/proc/self/exe", unresolved).string();
    if (unresolved) return 1;
    std::vector<std::string> words = {self, "--new-process", origin, account, std::string(new_process_flag(kind))};
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // What this process printed so far comes before what the child prints.
    std::fflush(stdout);
    pid_t child = 0;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char **argv) {
    pin_to_four_cores();
    if (argc == 5 && std::string_view(argv[1]) == "--new-process") {
        for (const auto kind : {NewProcess::unchanged, NewProcess::rename_first, NewProcess::no_summary})
            if (argv[4] == new_process_flag(kind)) return first_status_process(argv[2], argv[3], kind);
        return 2;
    }
    tools::cli::Options options("vocabulary_sync_bench",
                                "Dictionary sync at full size (10,000 words) against the loopback fake sync service.");
    if (const auto end = options.parse(argc, argv)) return *end;
    std::string pattern = (fs::temp_directory_path() / "vocabulary-sync-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    ::setenv("XDG_DATA_HOME", (fs::path(pattern) / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (fs::path(pattern) / "config").c_str(), 1);
    platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
    vocabulary_sync_test::FakeSyncServer cloud;

    platform::shell::StateStore states;
    auto auth = std::make_shared<auth::SharedAuthService>(cloud.origin(), cloud.origin());
    states.manage(auth);
    states.manage(std::make_shared<app_main::ApiBaseUrl>(app_main::ApiBaseUrl{cloud.origin()}));

    const std::string account = vocabulary::v2::uuid();
    const std::string token = "bench-" + account;
    auth::testing::sign_in(auth->service(), account);
    auth::testing::set_access_token(auth->service(), token);
    auto library = vocabulary::v2_repository_for_account(account).value();
    fill(*library);
    const auto path = sync::state_path(account).value();
    {
        sync::SyncState state;
        state.enabled = true;
        state.library_initialized = true;
        if (!sync::save_state(path, state)) return 1;
    }
    std::printf("library: %zu words, %zu corrections; 4 cores\n", WORDS, WORDS);

    // 0. The first status of the process builds the library's view that
    // later calls and runs share: timed on its own, so that the status
    // asked during the upload shows only what waiting for the run costs.
    {
        const auto start = Clock::now();
        auto reply = status_call(states);
        if (!reply) {
            std::fprintf(stderr, "status failed: %s\n", reply.error().dump().c_str());
            return 1;
        }
        std::printf("status, first call in the process: %.1f ms\n", ms_since(start));
    }

    // 1. The first upload, with the status asked meanwhile.
    {
        std::atomic<bool> uploading{true};
        std::vector<double> during;
        std::thread asker([&] {
            while (uploading.load()) {
                const auto start = Clock::now();
                (void)status_call(states);
                during.push_back(ms_since(start));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const std::uint64_t before = written_bytes();
        const auto start = Clock::now();
        auto synced = rt::block_on(rt::process_runtime(), sync::sync_account(nullptr, auth, cloud.origin(), account));
        const double took = ms_since(start);
        const std::uint64_t wrote = written_bytes() - before;
        uploading = false;
        asker.join();
        if (!synced || !*synced) {
            std::fprintf(stderr, "upload failed: %s\n", synced ? synced->error().c_str() : synced.error().c_str());
            return 1;
        }
        const auto size = fs::file_size(path);
        std::printf("first upload: %.0f ms (target 15000 ms), %zu entities in the cloud, wrote %.1f MB = %.2fx the "
                    "state file's %.1f MB (target <= 3x)\n",
                    took, cloud.account(token).entities.size(), static_cast<double>(wrote) / 1e6,
                    static_cast<double>(wrote) / static_cast<double>(size), static_cast<double>(size) / 1e6);
        std::sort(during.begin(), during.end());
        if (!during.empty())
            std::printf("status during the upload: %zu calls, median %.1f ms, slowest %.1f ms\n", during.size(),
                        during[during.size() / 2], during.back());
        // A run stops sending after its time limit; the next ones go on.
        for (int more = 1; (*synced)->pending != 0; ++more) {
            std::printf("  the upload left %ju pending; run %d goes on\n", static_cast<std::uintmax_t>((*synced)->pending),
                        more + 1);
            synced = rt::block_on(rt::process_runtime(), sync::sync_account(nullptr, auth, cloud.origin(), account));
            if (!synced || !*synced) {
                std::fprintf(stderr, "run failed: %s\n", synced ? synced->error().c_str() : synced.error().c_str());
                return 1;
            }
        }
    }

    // 2. Status when idle.
    {
        (void)status_call(states);
        constexpr int rounds = 20;
        double slowest = 0;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            const auto one = Clock::now();
            auto reply = status_call(states);
            slowest = std::max(slowest, ms_since(one));
            if (!reply || (*reply)["pending"] != 0) {
                std::fprintf(stderr, "status failed or counted pending: %s\n",
                             reply ? reply->dump().c_str() : reply.error().dump().c_str());
                return 1;
            }
        }
        std::printf("status, idle: %.1f ms per call, slowest %.1f ms (target 50 ms)\n", ms_since(start) / rounds,
                    slowest);
    }

    // 3. A run with nothing to send.
    {
        constexpr int rounds = 5;
        double slowest = 0, total = 0;
        std::uint64_t most = 0;
        for (int i = 0; i < rounds; ++i) {
            const std::uint64_t before = written_bytes();
            const auto start = Clock::now();
            auto synced =
                rt::block_on(rt::process_runtime(), sync::sync_account(nullptr, auth, cloud.origin(), account));
            const double took = ms_since(start);
            most = std::max(most, written_bytes() - before);
            if (!synced || !*synced) {
                std::fprintf(stderr, "run failed: %s\n", synced ? synced->error().c_str() : synced.error().c_str());
                return 1;
            }
            total += took;
            slowest = std::max(slowest, took);
        }
        std::printf("a run with nothing to send: %.1f ms, slowest %.1f ms (target 100 ms), wrote at most %.1f KB "
                    "(target 64 KB)\n",
                    total / rounds, slowest, static_cast<double>(most) / 1024.0);
    }
    // 3a. A new process on the same files.
    if (run_new_process(cloud.origin(), account, NewProcess::unchanged) != 0 ||
        run_new_process(cloud.origin(), account, NewProcess::rename_first) != 0 ||
        run_new_process(cloud.origin(), account, NewProcess::no_summary) != 0) {
        std::fprintf(stderr, "the new process failed\n");
        return 1;
    }

    // 4. Edit, then status, and the run that uploads the edit.
    {
        if (!rename_word(*library, 0, "Edited word")) return 1;
        auto start = Clock::now();
        auto reply = status_call(states);
        // The word and the spoken form that now becomes its new spelling.
        if (!reply || (*reply)["pending"] != 2) {
            std::fprintf(stderr, "status failed or did not count the edit: %s\n",
                         reply ? reply->dump().c_str() : reply.error().dump().c_str());
            return 1;
        }
        std::printf("edit, then status: %.1f ms (target 50 ms)\n", ms_since(start));
        const std::uint64_t before = written_bytes();
        start = Clock::now();
        auto synced = rt::block_on(rt::process_runtime(), sync::sync_account(nullptr, auth, cloud.origin(), account));
        if (!synced || !*synced || (*synced)->pending != 0) {
            std::fprintf(stderr, "run failed: %s\n", synced && *synced ? "left pending" : "failed");
            return 1;
        }
        std::printf("the run that uploads the edit: %.1f ms, wrote %.1f KB (target 64 KB)\n", ms_since(start),
                    static_cast<double>(written_bytes() - before) / 1024.0);
    }
    // 5. Status while editing during an upload.
    {
        auto snapshot = library->snapshot().value();
        std::vector<quillory_contracts::VocabularyTerm> renamed;
        for (std::size_t i = 0; i < WORDS / 2; ++i) {
            auto term = snapshot.terms[i];
            term.preferred_spelling = "Renamed " + std::to_string(i);
            renamed.push_back(std::move(term));
        }
        if (!library->merge_synced_entities(std::move(renamed), {}, {}, {}, snapshot.revision)) return 1;
        (void)status_call(states);
        std::atomic<bool> uploading{true};
        std::optional<std::expected<sync::VocabularySyncStatus, std::string>> outcome;
        std::thread uploader([&] {
            auto synced = rt::block_on(rt::process_runtime(), sync::sync_account(nullptr, auth, cloud.origin(), account));
            outcome = synced ? *synced : std::unexpected(synced.error());
            uploading = false;
        });
        std::vector<double> during;
        for (std::size_t word = WORDS / 2; uploading.load() && word < WORDS; ++word) {
            if (!rename_word(*library, word, "Edited during the upload " + std::to_string(word))) return 1;
            const auto start = Clock::now();
            auto reply = status_call(states);
            during.push_back(ms_since(start));
            if (!reply) {
                std::fprintf(stderr, "status failed: %s\n", reply.error().dump().c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        uploader.join();
        if (!outcome || !*outcome) {
            std::fprintf(stderr, "upload failed: %s\n", outcome ? outcome->error().c_str() : "no outcome");
            return 1;
        }
        std::sort(during.begin(), during.end());
        if (!during.empty())
            std::printf("status while editing during an upload: %zu edits, median %.1f ms, slowest %.1f ms (target "
                        "50 ms)\n",
                        during.size(), during[during.size() / 2], during.back());
    }
    // What keeping the state and the library's view in memory costs.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:") || line.starts_with("VmHWM:")) std::printf("%s\n", line.c_str());
    // A summary the last status left to the blocking pool may still be
    // being written into the folder.
    sync::testing::wait_for_status_work();
    fs::remove_all(pattern);
    return 0;
}
