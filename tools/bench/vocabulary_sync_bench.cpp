// Dictionary sync at full size, on real files in a temporary data folder and
// against the loopback fake sync service (HTTPS with the test certificate):
//   1. `vocabulary_sync_status` for a library of 10,000 terms and 10,000
//      rules whose acknowledged map holds all of them (it loads the state
//      file and stages into a copy on every call); target 100 ms.
//   2. A first upload of 10,000 terms: the time of one 100-operation pass
//      (staging, state saves, the exchange, the merge); target 300 ms, so the
//      whole upload fits in one run's 180 s.
#include "auth/service.h"
#include "auth/testing.h"
#include "commands/vocabulary_sync.h"
#include "main/managed_state.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "support/test_certificate.h"
#include "vocabulary/mod.h"
#include "vocabulary_sync_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace sync = commands::vocabulary_sync;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Fills the account's library in one merge.
void fill(vocabulary::VocabularyV2Repository &library, std::size_t terms, std::size_t rules) {
    std::vector<quillory_contracts::VocabularyTerm> term_list;
    std::vector<quillory_contracts::VocabularyRule> rule_list;
    for (std::size_t i = 0; i < terms; ++i) {
        quillory_contracts::VocabularyTerm term;
        term.id = vocabulary::v2::uuid();
        term.preferred_spelling = "Word" + std::to_string(i);
        term.enabled = true;
        term.recognition_hint = true;
        term.created_at = term.updated_at = "2026-01-01T00:00:00+00:00";
        term_list.push_back(std::move(term));
    }
    for (std::size_t i = 0; i < rules; ++i) {
        quillory_contracts::VocabularyRule rule;
        rule.id = vocabulary::v2::uuid();
        rule.original = "mistake" + std::to_string(i);
        rule.replacement = "fix" + std::to_string(i);
        rule.name = rule.original;
        rule.enabled = true;
        rule.provenance = "manual";
        rule.created_at = rule.updated_at = "2026-01-01T00:00:00+00:00";
        rule_list.push_back(std::move(rule));
    }
    const auto revision = library.snapshot().value().revision;
    auto merged = library.merge_synced_entities(std::move(term_list), std::move(rule_list), {}, {}, revision);
    if (!merged) {
        std::fprintf(stderr, "fill failed: %s\n", merged.error().c_str());
        std::exit(1);
    }
}

platform::shell::CommandResult status_call(const platform::shell::StateStore &states) {
    platform::shell::Invocation call;
    call.command = "vocabulary_sync_status";
    call.window_label = "dashboard";
    call.states = &states;
    return sync::vocabulary_sync_status(call);
}

}  // namespace

int main() {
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

    // 1. Status of a full library with a full acknowledged map.
    {
        const std::string account = vocabulary::v2::uuid();
        auth::testing::sign_in(auth->service(), account);
        auto library = vocabulary::v2_repository_for_account(account).value();
        fill(*library, 10'000, 10'000);
        sync::SyncState state;
        state.enabled = true;
        state.library_initialized = true;
        for (auto &[id, entity] : sync::desired(library->snapshot().value())) {
            entity.revision = 1;
            entity.updated_at = "2026-01-02T03:04:05+00:00";
            entity.cursor = "1";
            state.acknowledged.emplace(id, std::move(entity));
        }
        const auto path = sync::state_path(account).value();
        if (!sync::save_state(path, state)) return 1;
        (void)status_call(states);  // warm: the registry has the library open
        constexpr int rounds = 10;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            auto reply = status_call(states);
            if (!reply || (*reply)["pending"] != 0) {
                std::fprintf(stderr, "status failed\n");
                return 1;
            }
        }
        double load = 0, snap = 0, wanted = 0, count = 0;
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            auto loaded = sync::load_state(path).value();
            load += ms_since(t);
            t = Clock::now();
            auto snapshot = library->snapshot().value();
            snap += ms_since(t);
            t = Clock::now();
            auto entities = sync::desired(snapshot);
            wanted += ms_since(t);
            t = Clock::now();
            (void)sync::status(account, loaded, snapshot);
            count += ms_since(t);
        }
        std::printf("  of which: loading the state %.1f ms, the snapshot %.1f ms, the desired entities %.1f ms, "
                    "status with staging %.1f ms\n",
                    load / rounds, snap / rounds, wanted / rounds, count / rounds);
        std::printf("vocabulary_sync_status, 10,000 terms + 10,000 rules, %zu acknowledged (state file %ju bytes): "
                    "%.1f ms per call (target 100 ms)\n",
                    state.acknowledged.size(), static_cast<std::uintmax_t>(fs::file_size(path)),
                    ms_since(start) / rounds);
    }

    // 2. A first upload of 10,000 entities.
    {
        const std::string account = vocabulary::v2::uuid();
        auth::testing::sign_in(auth->service(), account);
        auth::testing::set_access_token(auth->service(), "bench-" + account);
        auto library = vocabulary::v2_repository_for_account(account).value();
        fill(*library, 10'000, 0);
        sync::SyncState state;
        state.enabled = true;
        state.library_initialized = true;
        if (!sync::save_state(sync::state_path(account).value(), state)) return 1;
        const std::size_t requests = cloud.sync_requests();
        const auto start = Clock::now();
        auto synced = rt::block_on(rt::process_runtime(), sync::sync_account(nullptr, auth, cloud.origin(), account));
        const double total = ms_since(start);
        if (!synced || !*synced) {
            std::fprintf(stderr, "upload failed: %s\n", synced ? synced->error().c_str() : synced.error().c_str());
            return 1;
        }
        const std::size_t passes = cloud.sync_requests() - requests;
        std::printf("first upload of 10,000 terms: %zu passes in %.0f ms, %.1f ms per 100-operation pass "
                    "(target 300 ms), %zu entities in the cloud\n",
                    passes, total, total / static_cast<double>(passes), cloud.account("bench-" + account).entities.size());
    }
    fs::remove_all(pattern);
    return 0;
}
