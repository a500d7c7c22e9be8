// The model selection: its operation book as one table, and the selection
// service end to end over real parts: a real "config.json" in a private XDG
// folder (with the storage fault seam for a full disk), the catalogue seam
// pointing at a random-weight Whisper file generated here, the process-wide
// recording registry with a real take admitted to hold a switch, the
// account service's own sign-in seams, and the fake model hub on 127.0.0.1.
// Time limits and polls are shortened through the service's timing, so the
// time-out cases run in milliseconds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/models/book.h"
#include "application/models/engine.h"
#include "application/models/service.h"
#include "auth/service.h"
#include "auth/testing.h"
#include "commands/recording.h"
#include "commands/transcription.h"
#include "main/invoke_handler.h"
#include "models_fixture.h"
#include "platform/json/record.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/util/crypto.h"
#include "storage/config.h"
#include "storage/io.h"
#include "support/claim.h"
#include "support/event_recorder.h"
#include "support/fake_server.h"
#include "support/test_certificate.h"

namespace {

using namespace std::chrono_literals;
using namespace models_test;
namespace book = application::models::book;
using application::models::ModelSelectionService;
using application::models::Timing;
using book::Change;
using book::Intent;
using quillory_contracts::ModelOperationPhase;
using quillory_contracts::ModelOperationState;
using quillory_contracts::NativeError;
using quillory_contracts::Recovery;
using quillory_contracts::SelectTranscriptionRequest;
using quillory_contracts::TranscriptionReadiness;
using quillory_contracts::TranscriptionSnapshot;
using quillory_contracts::TranscriptionTarget;
using json = nlohmann::json;
namespace rt = platform::runtime;

// ---- The operation book ------------------------------------------------------------

std::string code_of(const book::Admission &admission) {
    if (const auto *refused = std::get_if<NativeError>(&admission)) return refused->code;
    return std::holds_alternative<book::Admitted>(admission) ? "admitted" : "known";
}

TEST(ModelBook, AdmissionsRefusalsEndingsAndRevisions) {
    book::Book b(TranscriptionSnapshot{});
    const auto cloud = [](std::optional<std::string> language) {
        return Intent::select(TranscriptionTarget::cloud(std::move(language)));
    };
    const auto local = [](std::string model) { return Intent::select(TranscriptionTarget::local(std::move(model))); };

    struct Step {
        std::string request;
        Intent intent;
        std::string expected;
    };
    const Step while_running[] = {
            {"a", local("large-v3"), "admitted"},
            {"a", local("large-v3"), "known"},
            {"a", local("parakeet-v3"), "REQUEST_ID_CONFLICT"},
            {"a", cloud(std::nullopt), "REQUEST_ID_CONFLICT"},
            {"a", Intent::download("large-v3"), "REQUEST_ID_CONFLICT"},
            {"b", local("large-v3"), "MODEL_OPERATION_BUSY"},
    };
    for (const auto &step : while_running) EXPECT_EQ(code_of(b.admit(step.request, step.intent)), step.expected) << step.request;
    EXPECT_EQ(b.snapshot.readiness, TranscriptionReadiness::initializing);
    EXPECT_EQ(b.snapshot.revision, 1u);
    ASSERT_TRUE(b.snapshot.operation);
    EXPECT_EQ(b.snapshot.operation->id, "a");
    EXPECT_EQ(b.snapshot.operation->request_id, "a");
    EXPECT_EQ(b.snapshot.operation->state, ModelOperationState::running);
    EXPECT_EQ(b.snapshot.operation->phase, ModelOperationPhase::verifying);

    // Progress stays through committing, loading and draining; only a phase change clears it.
    b.update("a", Change::progress(5, 10));
    b.update("a", Change::committing());
    b.update("a", Change::loading());
    b.update("a", Change::draining());
    EXPECT_EQ(b.snapshot.operation->progress, (quillory_contracts::ModelProgress{5, 10}));
    EXPECT_EQ(b.snapshot.revision, 5u);
    b.update("a", Change::to_phase(ModelOperationPhase::downloading));
    EXPECT_FALSE(b.snapshot.operation->progress);
    b.update("nobody", Change::committing());
    EXPECT_EQ(b.snapshot.revision, 6u);

    b.finish("a", std::nullopt);
    EXPECT_EQ(b.operation("a")->state, ModelOperationState::succeeded);
    EXPECT_EQ(b.snapshot.readiness, TranscriptionReadiness::unavailable);
    EXPECT_EQ(code_of(b.admit("a", local("large-v3"))), "known");

    // Endings and the readiness they leave, without and with an active target.
    struct Ending {
        std::optional<NativeError> error;
        bool active;
        ModelOperationState state;
        TranscriptionReadiness readiness;
    };
    const NativeError cancelled{"MODEL_CANCELLED", "Model change cancelled.", Recovery::none};
    const NativeError failed{"MODEL_TIMEOUT", "slow", Recovery::retry};
    const Ending endings[] = {
            {cancelled, false, ModelOperationState::cancelled, TranscriptionReadiness::unavailable},
            {failed, false, ModelOperationState::failed, TranscriptionReadiness::failed},
            {std::nullopt, false, ModelOperationState::succeeded, TranscriptionReadiness::unavailable},
            {failed, true, ModelOperationState::failed, TranscriptionReadiness::ready},
    };
    int n = 0;
    for (const auto &ending : endings) {
        const std::string id = "end-" + std::to_string(n++);
        if (ending.active) b.snapshot.active_target = TranscriptionTarget::cloud(std::nullopt);
        const auto before = b.snapshot.readiness;
        ASSERT_EQ(code_of(b.admit(id, cloud("de"))), "admitted");
        // An active engine keeps its readiness while another target is prepared.
        EXPECT_EQ(b.snapshot.readiness, ending.active ? before : TranscriptionReadiness::initializing) << id;
        b.finish(id, ending.error);
        EXPECT_EQ(b.operation(id)->state, ending.state) << id;
        EXPECT_EQ(b.operation(id)->error, ending.error) << id;
        EXPECT_EQ(b.snapshot.readiness, ending.readiness) << id;
    }

    // Languages: absent and absent agree, absent and present do not.
    ASSERT_EQ(code_of(b.admit("lang", cloud(std::nullopt))), "admitted");
    EXPECT_EQ(code_of(b.admit("lang", cloud(std::nullopt))), "known");
    EXPECT_EQ(code_of(b.admit("lang", cloud("en"))), "REQUEST_ID_CONFLICT");
    b.finish("lang", std::nullopt);

    // The 65th admission pushes the first out for good.
    book::Book ring(TranscriptionSnapshot{});
    for (int i = 0; i < 65; ++i) {
        ASSERT_EQ(code_of(ring.admit("op-" + std::to_string(i), local("large-v3"))), "admitted");
        ring.finish("op-" + std::to_string(i), std::nullopt);
    }
    EXPECT_EQ(ring.entries.size(), 64u);
    EXPECT_FALSE(ring.operation("op-0"));
    const auto revision = ring.snapshot.revision;
    ring.finish("op-0", failed);  // gone: nothing recorded, no revision step
    EXPECT_EQ(ring.snapshot.revision, revision);
    EXPECT_EQ(code_of(ring.admit("op-0", local("parakeet-v3"))), "admitted");
}

TEST(ModelErrors, RecoveriesAndTheStorageFullMarker) {
    using application::models::error;
    using application::models::storage_error;
    EXPECT_EQ(error("MODEL_IN_USE", "x").recovery, Recovery::resolve_locally);
    EXPECT_EQ(error("STORAGE_WRITE_FAILED", "x").recovery, Recovery::resolve_locally);
    EXPECT_EQ(error("AUTH_REQUIRED", "x").recovery, Recovery::reauthenticate);
    EXPECT_EQ(error("AUTH_SUPERSEDED", "x").recovery, Recovery::none);
    EXPECT_EQ(error("MODEL_TIMEOUT", "x").recovery, Recovery::retry);
    EXPECT_EQ(storage_error("STORAGE_WRITE_FAILED", "Could not save: STORAGE_FULL: Free 3 GB"),
              (NativeError{"STORAGE_FULL", "Free 3 GB", Recovery::resolve_locally}));
    EXPECT_EQ(storage_error("MODEL_DOWNLOAD_FAILED", "reset by peer"),
              (NativeError{"MODEL_DOWNLOAD_FAILED", "reset by peer", Recovery::retry}));
}

// ---- The service ------------------------------------------------------------------

class RecordingApp final : public audio::AppHandle {
public:
    bool emit(std::string_view event, const nlohmann::ordered_json &payload) override {
        events.record(std::string(event), json::parse(payload.dump()));
        return true;
    }
    test_support::EventRecorder events;
};

void run(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The random-weight Whisper file, made once and shared by every process.
fs::path tiny_whisper() {
    const char *root = std::getenv("QUILLORY_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "whisper-engine-fixtures";
    fs::create_directories(dir);
    const fs::path path = dir / "tiny-random.bin";
    if (fs::exists(path)) return path;
    const fs::path partial = path.string() + "." + std::to_string(getpid());
    run("/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) + "/tools/models/make_tiny_whisper.py " +
        partial.string());
    fs::rename(partial, path);
    return path;
}

const LocalModel DISTIL = LocalModel::whisper(WhisperModel::DistilLargeV35);

// Holds a load or a download until the test opens it. Shared with the
// thread it holds: a cancelled download ends the operation while the hub's
// handler still waits here, and that thread may wake after the test is gone.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;

    void wait() {
        std::unique_lock lock(mutex);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // Until a step waits at the gate; false after a bound meant for a broken test.
    bool wait_reached() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 60s, [&] { return reached; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

class ModelSelection : public ModelsTest {
protected:
    void SetUp() override {
        storage::io::set_fault_hook({});
        whisper_bytes_ = read_bytes(tiny_whisper());
        // The three Whisper entries name the tiny file; the others keep the
        // built-in sizes and are never present.
        models::Catalogue catalogue = models::builtin_catalogue();
        for (auto model : {TURBO, DISTIL, LARGE}) {
            auto &file = catalogue.models[model.value()].files[0];
            file.size = whisper_bytes_.size();
            file.sha256 = platform::util::sha256_hex(whisper_bytes_);
        }
        catalogue_ = catalogue;
        models::testing::set_catalogue(catalogue);
        models::testing::set_hub(models::testing::Hub{hub_.base_url() + "/", test_support::test_certificate().certificate});
        fs::create_directories(models_dir_);
        shared_models_->manager = models::ModelManager(models_dir_);
        auth::testing::sign_out(account_->service());
    }

    void TearDown() override {
        storage::io::set_fault_hook({});
        application::models::engine::testing::set_disposal_observer({});
        application::models::engine::testing::set_before_build({});
        take_.reset();
        if (service_) {
            // Nothing may still run into the next test.
            if (auto op = service_->snapshot().operation; op && op->state == ModelOperationState::running)
                (void)wait(op->id);
        }
        ModelsTest::TearDown();
    }

    void install(LocalModel model) {
        const auto &file = catalogue_.models[model.value()].files[0];
        write_bytes(models_dir_ / file.local_name, whisper_bytes_);
    }

    // The service over a configuration saved with `edit` applied.
    ModelSelectionService &make(const std::function<void(storage::config::Config &)> &edit = {}) {
        auto loaded = storage::config::Config::load();
        EXPECT_TRUE(loaded) << loaded.error();
        config_ = std::make_shared<storage::ConfigState>(std::move(*loaded));
        if (edit) {
            EXPECT_TRUE(config_->update([&](storage::config::Config &c) -> std::expected<void, std::string> {
                edit(c);
                return {};
            }));
        }
        service_ = std::make_shared<ModelSelectionService>(app_, engine_, shared_models_, config_, account_,
                                                           unreachable_.url());
        Timing timing;
        service_->set_timing(timing_edit_ ? timing_edit_(timing) : timing);
        return *service_;
    }

    std::expected<void, std::string> wait(const std::string &id) {
        auto waited = rt::block_on(rt::process_runtime(), service_->wait(id));
        if (!waited) return std::unexpected("wait task failed: " + waited.error());
        return *waited;
    }

    std::string select(const TranscriptionTarget &target, const std::string &id) {
        auto started = service_->select(SelectTranscriptionRequest{id, target});
        EXPECT_TRUE(started) << started.error().code;
        return id;
    }

    // The phases operation `id` showed, in order, repeats folded.
    std::vector<std::string> phases(const std::string &id) {
        std::vector<std::string> seen;
        for (const auto &snapshot : app_->events.payloads("transcription-state-changed")) {
            const auto &op = snapshot["operation"];
            if (op.is_null() || op["id"] != id || op["state"] != "running") continue;
            const std::string phase = op["phase"];
            if (seen.empty() || seen.back() != phase) seen.push_back(phase);
        }
        return seen;
    }

    std::optional<transcription::TranscriberKind> engine_in_slot() { return *engine_->selected.lock(); }
    storage::config::Config saved() {
        auto loaded = storage::config::Config::load();
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded.value_or(storage::config::Config{});
    }

    NativeError failure_of(const std::string &id) {
        auto op = service_->operation(id);
        EXPECT_TRUE(op && op->error) << id;
        return op && op->error ? *op->error : NativeError{};
    }

    // Waits, event by event, until operation `id` shows `phase`.
    void wait_for_phase(const std::string &id, const std::string &phase) {
        for (std::size_t seen = 0;; ++seen) {
            const auto all = phases(id);
            if (std::find(all.begin(), all.end(), phase) != all.end()) return;
            ASSERT_TRUE(app_->events.wait_for("transcription-state-changed", seen + 1)) << id << " never " << phase;
            seen = app_->events.count("transcription-state-changed") - 1;
        }
    }

    // Starts from an active cloud engine; answers its client, which tells
    // that engine from any other.
    const void *start_on_cloud() {
        auth::testing::sign_in(account_->service(), "user-1");
        auth::testing::set_access_token(account_->service(), "token-1");
        const auto id = select(TranscriptionTarget::cloud(std::nullopt), "cloud-start");
        EXPECT_TRUE(wait(id));
        return cloud_client();
    }
    const void *cloud_client() {
        auto engine = engine_in_slot();
        if (!engine || !engine->is_cloud()) return nullptr;
        return std::get<transcription::groq::GroqTranscriber>(engine->engine).client.get();
    }

    // Every engine destruction, and whether it ran on the blocking pool.
    struct Disposals {
        std::atomic<int> total{0};
        std::atomic<int> off_pool{0};
    };
    std::shared_ptr<Disposals> watch_disposals() {
        auto seen = std::make_shared<Disposals>();
        application::models::engine::testing::set_disposal_observer([seen] {
            ++seen->total;
            if (!rt::process_runtime().blocking_executor().running_in_this_thread()) ++seen->off_pool;
        });
        return seen;
    }

    void admit_take(const std::string &id) {
        auto admitted = commands::recording::RECORDING_SESSIONS.admit(id);
        ASSERT_TRUE(admitted) << admitted.error();
        take_.emplace(std::move(*admitted));
    }

    std::string whisper_bytes_;
    models::Catalogue catalogue_;
    test_support::FakeServer hub_{true};
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    std::shared_ptr<application::models::EngineSlot> engine_ = std::make_shared<application::models::EngineSlot>();
    std::shared_ptr<models::SharedModelManager> shared_models_ = std::make_shared<models::SharedModelManager>();
    test_support::claim::RefusingPort unreachable_;
    std::shared_ptr<auth::SharedAuthService> account_ =
            std::make_shared<auth::SharedAuthService>(unreachable_.url(), unreachable_.url());
    std::shared_ptr<storage::ConfigState> config_;
    // Outlives the service, whose timing may point at it.
    platform::runtime::ManualClock worker_clock_;
    std::shared_ptr<ModelSelectionService> service_;
    std::function<Timing(Timing)> timing_edit_;
    std::optional<commands::recording::SessionLease> take_;
};

TEST_F(ModelSelection, CloudSelectionNeedsAnAccountAndCommitsTheCloudEngine) {
    auto &service = make();
    const auto refused = select(TranscriptionTarget::cloud(std::nullopt), "cloud-signed-out");
    EXPECT_FALSE(wait(refused));
    EXPECT_EQ(failure_of(refused),
              (NativeError{"AUTH_REQUIRED", "You must be signed in to use Quillory.", Recovery::reauthenticate}));
    EXPECT_FALSE(engine_in_slot());
    EXPECT_EQ(service.snapshot().readiness, TranscriptionReadiness::failed);

    auth::testing::sign_in(account_->service(), "user-1");
    auth::testing::set_access_token(account_->service(), "token-1");
    const auto id = select(TranscriptionTarget::cloud(" DE "), "cloud-1");
    ASSERT_TRUE(wait(id)) << failure_of(id).message;
    const auto snapshot = service.snapshot();
    EXPECT_EQ(snapshot.readiness, TranscriptionReadiness::ready);
    EXPECT_EQ(snapshot.active_target, TranscriptionTarget::cloud("de"));
    EXPECT_EQ(snapshot.configured_target, TranscriptionTarget::cloud("de"));
    EXPECT_EQ(snapshot.preferred_cloud_language, "de");
    auto engine = engine_in_slot();
    ASSERT_TRUE(engine && engine->is_cloud());
    EXPECT_EQ(saved().transcription.mode, storage::config::TranscriptionMode::cloud);
    EXPECT_EQ(saved().transcription.language, "de");
    EXPECT_EQ(phases(id), (std::vector<std::string>{"verifying", "waiting_for_recording", "committing"}));

    // The same target again: at once, with no phase of its own.
    const auto again = select(TranscriptionTarget::cloud("de"), "cloud-2");
    ASSERT_TRUE(wait(again));
    EXPECT_EQ(phases(again), (std::vector<std::string>{"verifying"}));
}

TEST_F(ModelSelection, LocalWhisperSelectionSavesTheSettingsBeforeTheSlotChanges) {
    install(TURBO);
    auto &service = make();
    std::atomic<bool> slot_empty_at_save{false};
    config_->set_listener([&](const storage::ConfigSnapshot &snapshot) {
        if (snapshot.config.transcription.model == "large-v3-turbo") slot_empty_at_save = !engine_in_slot();
    });
    const auto id = select(TranscriptionTarget::local("LARGE-V3-TURBO"), "local-1");
    EXPECT_EQ(service.operation(id)->target, TranscriptionTarget::local("large-v3-turbo"));
    ASSERT_TRUE(wait(id)) << failure_of(id).message;
    EXPECT_TRUE(slot_empty_at_save);
    EXPECT_EQ(phases(id), (std::vector<std::string>{"verifying", "loading", "waiting_for_recording", "committing"}));
    const auto snapshot = service.snapshot();
    EXPECT_EQ(snapshot.readiness, TranscriptionReadiness::ready);
    EXPECT_EQ(snapshot.active_target, TranscriptionTarget::local("large-v3-turbo"));
    auto engine = engine_in_slot();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->local_as<transcription::whisper::WhisperTranscriber>());
    EXPECT_EQ(saved().transcription.mode, storage::config::TranscriptionMode::local);
    EXPECT_EQ(saved().transcription.model, "large-v3-turbo");

    // Selecting the active model again only verifies.
    const auto again = select(TranscriptionTarget::local("large-v3-turbo"), "local-2");
    ASSERT_TRUE(wait(again));
    EXPECT_EQ(phases(again), (std::vector<std::string>{"verifying"}));
}

// A fallback serves this run only: the user's choice stays in the settings
// (to be used again once its files are back) and the pill says so.
TEST_F(ModelSelection, RestorePicksTheSavedModelThenTheFallbackOrderElseFails) {
    install(TURBO);
    install(DISTIL);
    struct Case {
        std::string saved;
        std::string activated;
    };
    const Case cases[] = {{"distil-large-v3.5", "distil-large-v3.5"},
                          {"no-such-model", "large-v3-turbo"},
                          {"parakeet-v3", "large-v3-turbo"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.saved);
        app_->events.clear();
        auto &service = make([&](storage::config::Config &config) {
            config.transcription.mode = storage::config::TranscriptionMode::local;
            config.transcription.model = c.saved;
        });
        service.restore();
        const auto id = service.snapshot().operation->id;
        ASSERT_TRUE(wait(id)) << failure_of(id).message;
        const bool fallback = c.saved != c.activated;
        EXPECT_EQ(service.snapshot().active_target, TranscriptionTarget::local(c.activated));
        EXPECT_EQ(service.snapshot().configured_target, TranscriptionTarget::local(c.saved));
        EXPECT_EQ(service.snapshot().preferred_local_model_id, c.saved);
        EXPECT_EQ(saved().transcription.model, c.saved);
        const auto notices = app_->events.payloads("injection-notice");
        ASSERT_EQ(notices.size(), fallback ? 1u : 0u);
        if (fallback) {
            EXPECT_EQ(notices[0]["kind"], "model_fallback");
            EXPECT_NE(notices[0]["message"].get<std::string>().find("Whisper Large v3 Turbo (Q5)"), std::string::npos);
        }
    }
    // The fallback was not saved: with the saved model's files back, the
    // next start uses it.
    install(LARGE);
    auto &again = make([](storage::config::Config &config) {
        config.transcription.mode = storage::config::TranscriptionMode::local;
        config.transcription.model = "large-v3";
    });
    again.restore();
    ASSERT_TRUE(wait(again.snapshot().operation->id));
    EXPECT_EQ(again.snapshot().active_target, TranscriptionTarget::local("large-v3"));

    for (auto model : {TURBO, DISTIL, LARGE}) fs::remove(models_dir_ / catalogue_.models[model.value()].files[0].local_name);
    *engine_->selected.lock() = std::nullopt;
    auto &service = make();
    service.restore();
    const auto id = service.snapshot().operation->id;
    EXPECT_EQ(wait(id).error(), "Download a local speech model to begin.");
    EXPECT_EQ(failure_of(id).code, "MODEL_NOT_DOWNLOADED");
    EXPECT_EQ(service.snapshot().readiness, TranscriptionReadiness::failed);
}

// A restore that passes over the saved model because its files are all
// there and fail their check says so, naming the model and the check,
// where the page shows it: the operation of the saved target. Selecting
// that model fetches its files again.
TEST_F(ModelSelection, ARestoreRefusingTheSavedModelsDamagedFilesSaysWhyAndSelectingItRepairsThem) {
    const auto &file = catalogue_.models[TURBO.value()].files[0];
    std::string damaged = whisper_bytes_;
    damaged[damaged.size() / 2] ^= 0x5a;
    write_bytes(models_dir_ / file.local_name, damaged);
    auto &service = make([](storage::config::Config &config) {
        config.transcription.mode = storage::config::TranscriptionMode::local;
        config.transcription.model = "large-v3-turbo";
    });
    service.restore();
    const auto restore = service.snapshot().operation->id;
    EXPECT_FALSE(wait(restore));
    const NativeError refusal = failure_of(restore);
    EXPECT_EQ(refusal.code, "MODEL_FILES_DAMAGED");
    EXPECT_EQ(refusal.recovery, Recovery::retry);
    const std::string lead = "Whisper Large v3 Turbo (Q5) could not be loaded: its files failed the integrity check (Model SHA-256 mismatch for ";
    const std::string tail = "(expected " + file.sha256 + ", got " + platform::util::sha256_hex(damaged) + ")). Select it to download it again.";
    EXPECT_EQ(refusal.message.substr(0, lead.size()), lead) << refusal.message;
    EXPECT_TRUE(refusal.message.ends_with(tail)) << refusal.message;
    EXPECT_EQ(service.snapshot().operation->target, TranscriptionTarget::local("large-v3-turbo"));
    EXPECT_EQ(service.snapshot().readiness, TranscriptionReadiness::failed);

    hub_.script("GET", SmallCatalogue::hub_path(file), [&] {
        test_support::Reply reply;
        reply.body = whisper_bytes_;
        reply.content_type = "application/octet-stream";
        return reply;
    }());
    const auto repair = select(TranscriptionTarget::local("large-v3-turbo"), "repair-after-restore");
    ASSERT_TRUE(wait(repair)) << failure_of(repair).message;
    EXPECT_EQ(read_bytes(models_dir_ / file.local_name), whisper_bytes_);
    EXPECT_EQ(service.snapshot().active_target, TranscriptionTarget::local("large-v3-turbo"));
    EXPECT_EQ(service.snapshot().readiness, TranscriptionReadiness::ready);

    // Files that are missing are no refusal: there is just nothing to load yet.
    fs::remove(models_dir_ / file.local_name);
    *engine_->selected.lock() = std::nullopt;
    auto &again = make([](storage::config::Config &config) { config.transcription.model = "large-v3-turbo"; });
    again.restore();
    const auto missing = again.snapshot().operation->id;
    EXPECT_FALSE(wait(missing));
    EXPECT_EQ(failure_of(missing).code, "MODEL_NOT_DOWNLOADED");
}

TEST_F(ModelSelection, RestoredCloudTargetNeedsNoAccount) {
    auto &service = make([](storage::config::Config &config) {
        config.transcription.mode = storage::config::TranscriptionMode::cloud;
        config.transcription.language = std::nullopt;
    });
    EXPECT_TRUE(service.snapshot().setup_complete);
    service.restore();
    ASSERT_TRUE(wait(service.snapshot().operation->id));
    EXPECT_EQ(service.snapshot().active_target, TranscriptionTarget::cloud(std::nullopt));
    EXPECT_TRUE(engine_in_slot() && engine_in_slot()->is_cloud());
}

TEST_F(ModelSelection, ASwitchWaitsForTheTakeAndACancelThereKeepsThePreviousEngine) {
    install(TURBO);
    make();
    const void *cloud = start_on_cloud();
    ASSERT_TRUE(cloud);
    auto disposals = watch_disposals();

    admit_take("take-1");
    const auto cancelled = select(TranscriptionTarget::local("large-v3-turbo"), "during-take-1");
    wait_for_phase(cancelled, "waiting_for_recording");
    // While the switch is queued the registry admits no new take.
    EXPECT_FALSE(commands::recording::RECORDING_SESSIONS.accepts_recording());
    auto after_cancel = service_->cancel(cancelled);
    ASSERT_TRUE(after_cancel);
    EXPECT_EQ(after_cancel->operation->phase, ModelOperationPhase::draining);
    EXPECT_EQ(wait(cancelled).error(), "Model change cancelled.");
    EXPECT_EQ(service_->operation(cancelled)->state, ModelOperationState::cancelled);
    EXPECT_EQ(cloud_client(), cloud);
    EXPECT_EQ(service_->snapshot().readiness, TranscriptionReadiness::ready);
    EXPECT_EQ(saved().transcription.mode, storage::config::TranscriptionMode::cloud);

    const auto switched = select(TranscriptionTarget::local("large-v3-turbo"), "during-take-2");
    wait_for_phase(switched, "waiting_for_recording");
    EXPECT_EQ(cloud_client(), cloud);
    take_.reset();
    ASSERT_TRUE(wait(switched)) << failure_of(switched).message;
    EXPECT_TRUE(engine_in_slot()->local_as<transcription::whisper::WhisperTranscriber>());
    EXPECT_TRUE(commands::recording::RECORDING_SESSIONS.accepts_recording());
    // The loaded engine of the cancelled switch and the cloud engine replaced
    // by the second: both destroyed off the task threads.
    EXPECT_EQ(disposals->total, 2);
    EXPECT_EQ(disposals->off_pool, 0);
}

TEST_F(ModelSelection, CancelDuringTheLoadEndsCancelledAndCommittingCannotBeCancelled) {
    install(TURBO);
    make();
    const void *cloud = start_on_cloud();
    auto disposals = watch_disposals();

    auto gate = std::make_shared<Gate>();
    application::models::engine::testing::set_before_build([gate](LocalModel) { gate->wait(); });
    const auto id = select(TranscriptionTarget::local("large-v3-turbo"), "load-cancel");
    wait_for_phase(id, "loading");
    ASSERT_TRUE(service_->cancel(id));
    gate->release();
    EXPECT_EQ(wait(id).error(), "Model change cancelled.");
    EXPECT_EQ(failure_of(id).recovery, Recovery::none);
    EXPECT_EQ(cloud_client(), cloud);
    EXPECT_EQ(disposals->total, 1);
    EXPECT_EQ(disposals->off_pool, 0);
    application::models::engine::testing::set_before_build({});

    // The settings are saved inside the commit: a cancel from there is refused.
    std::optional<std::string> refusal;
    const std::string committing = "commit-cancel";
    config_->set_listener([&](const storage::ConfigSnapshot &) {
        auto answer = service_->cancel(committing);
        refusal = answer ? "accepted" : answer.error().code + ": " + answer.error().message;
    });
    select(TranscriptionTarget::local("large-v3-turbo"), committing);
    ASSERT_TRUE(wait(committing)) << failure_of(committing).message;
    EXPECT_EQ(refusal, "MODEL_COMMITTING: The model is activating. Wait for activation to finish.");
    EXPECT_TRUE(engine_in_slot()->local_as<transcription::whisper::WhisperTranscriber>());
}

TEST_F(ModelSelection, FailuresKeepThePreviousEngineAndCarryTheirCodes) {
    install(TURBO);
    // The time limit runs on a manual clock: the real loads of the other cases
    // never meet it, however slow the machine.
    timing_edit_ = [this](Timing t) {
        t.worker_clock = &worker_clock_;
        return t;
    };
    make();
    const void *cloud = start_on_cloud();
    auto disposals = watch_disposals();
    const std::string config_before = read_bytes(sandbox_.config() / "quillory" / "config.json");

    // A full disk when the choice is saved.
    storage::io::set_fault_hook([](storage::io::FaultPoint point, const fs::path &) {
        return point == storage::io::FaultPoint::Write ? ENOSPC : 0;
    });
    const auto full = select(TranscriptionTarget::local("large-v3-turbo"), "full-disk");
    EXPECT_FALSE(wait(full));
    storage::io::set_fault_hook({});
    EXPECT_EQ(failure_of(full).code, "STORAGE_FULL");
    EXPECT_EQ(failure_of(full).recovery, Recovery::resolve_locally);
    EXPECT_TRUE(failure_of(full).message.starts_with("Your disk is full.")) << failure_of(full).message;
    EXPECT_EQ(read_bytes(sandbox_.config() / "quillory" / "config.json"), config_before);
    EXPECT_EQ(cloud_client(), cloud);

    // A load beyond the time limit drains until the load ends, and its engine is destroyed.
    auto gate = std::make_shared<Gate>();
    application::models::engine::testing::set_before_build([gate](LocalModel) { gate->wait(); });
    const auto slow = select(TranscriptionTarget::local("large-v3-turbo"), "slow-load");
    // Once the load runs, its supervisor is the clock's only sleeper.
    ASSERT_TRUE(gate->wait_reached());
    ASSERT_TRUE(worker_clock_.wait_for_sleepers(1));
    worker_clock_.advance(Timing{}.worker_timeout);
    wait_for_phase(slow, "draining");
    EXPECT_EQ(service_->operation(slow)->state, ModelOperationState::running);
    gate->release();
    EXPECT_EQ(wait(slow).error(), "Preparing the model took too long. Please try again.");
    EXPECT_EQ(failure_of(slow).code, "MODEL_TIMEOUT");
    EXPECT_EQ(cloud_client(), cloud);

    // A constructor that panics.
    application::models::engine::testing::set_before_build([](LocalModel) { throw std::runtime_error("no memory"); });
    const auto panicked = select(TranscriptionTarget::local("large-v3-turbo"), "panicked");
    EXPECT_FALSE(wait(panicked));
    EXPECT_EQ(failure_of(panicked).code, "MODEL_PREPARATION_FAILED");
    EXPECT_TRUE(failure_of(panicked).message.starts_with("Model load task panicked: ")) << failure_of(panicked).message;
    EXPECT_NE(failure_of(panicked).message.find("no memory"), std::string::npos);

    // The file replaced while the engine read it.
    const fs::path file = models_dir_ / catalogue_.models[TURBO.value()].files[0].local_name;
    application::models::engine::testing::set_before_build([&](LocalModel) {
        fs::remove(file);
        write_bytes(file, whisper_bytes_);
    });
    const auto changed = select(TranscriptionTarget::local("large-v3-turbo"), "changed");
    EXPECT_FALSE(wait(changed));
    EXPECT_EQ(failure_of(changed), (NativeError{"MODEL_PREPARATION_FAILED",
                                                std::string(models::CHANGED_WHILE_LOADING_TEXT), Recovery::retry}));
    application::models::engine::testing::set_before_build({});
    EXPECT_EQ(cloud_client(), cloud);

    // Each loaded engine died on the blocking pool: full disk, time-out, changed file.
    EXPECT_EQ(disposals->total, 3);
    EXPECT_EQ(disposals->off_pool, 0);
    EXPECT_EQ(service_->snapshot().readiness, TranscriptionReadiness::ready);
}

TEST_F(ModelSelection, ASessionChangeBeforeTheCommitSupersedesACloudSelection) {
    install(TURBO);
    make();
    const auto local = select(TranscriptionTarget::local("large-v3-turbo"), "local-first");
    ASSERT_TRUE(wait(local));
    auth::testing::sign_in(account_->service(), "user-1");
    auth::testing::set_access_token(account_->service(), "token-1");

    admit_take("take-auth");
    const auto id = select(TranscriptionTarget::cloud("en"), "cloud-superseded");
    wait_for_phase(id, "waiting_for_recording");
    auth::testing::sign_out(account_->service());
    auth::testing::sign_in(account_->service(), "user-2");
    take_.reset();
    EXPECT_FALSE(wait(id));
    EXPECT_EQ(failure_of(id), (NativeError{"AUTH_SUPERSEDED", "Your session changed while preparing cloud transcription.",
                                           Recovery::none}));
    EXPECT_TRUE(engine_in_slot()->local_as<transcription::whisper::WhisperTranscriber>());
    EXPECT_EQ(saved().transcription.mode, storage::config::TranscriptionMode::local);
}

// Selecting the active model whose files are damaged fetches them again
// while its engine keeps serving takes, then swaps in an engine built from
// the repaired files; a download that fails leaves the working engine.
TEST_F(ModelSelection, ARepairKeepsTheWorkingEngineUntilTheRepairedOneIsReady) {
    install(TURBO);
    timing_edit_ = [](Timing t) {
        t.progress_interval = std::chrono::hours(1);
        return t;
    };
    make();
    const auto first = select(TranscriptionTarget::local("large-v3-turbo"), "before-repair");
    ASSERT_TRUE(wait(first));
    const auto &file = catalogue_.models[TURBO.value()].files[0];
    hub_.script("GET", SmallCatalogue::hub_path(file), [&] {
        test_support::Reply reply;
        reply.body = whisper_bytes_;
        reply.content_type = "application/octet-stream";
        return reply;
    }());
    std::string damaged = whisper_bytes_;
    damaged[damaged.size() / 2] ^= 0x5a;
    write_bytes(models_dir_ / file.local_name, damaged);

    // A download request may not repair the model in use.
    auto download = service_->download("large-v3-turbo");
    ASSERT_TRUE(download);
    EXPECT_EQ(wait(download->operation->id).error(), "Select this model to repair and reload its missing files.");
    EXPECT_EQ(failure_of(download->operation->id).code, "MODEL_IN_USE");
    EXPECT_TRUE(engine_in_slot());

    // The hub cannot be reached: the repair fails, the working engine stays.
    ASSERT_TRUE(engine_in_slot());
    models::testing::set_hub(models::testing::Hub{
        "https://127.0.0.1:" + std::to_string(test_support::FakeServer::unused_port()) + "/",
        test_support::test_certificate().certificate});
    rt::ManualClock download_clock;  // the attempts' back-offs and the failure's cool-down
    models::testing::set_clock(&download_clock);
    const auto unreachable = select(TranscriptionTarget::local("large-v3-turbo"), "repair-offline");
    {
        std::atomic<bool> ended{false};
        std::thread backoffs([&] {
            while (!ended)
                if (download_clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) download_clock.advance(std::chrono::seconds(10));
        });
        EXPECT_FALSE(wait(unreachable));
        ended = true;
        backoffs.join();
    }
    download_clock.advance(std::chrono::seconds(61));
    EXPECT_EQ(failure_of(unreachable).code, "MODEL_DOWNLOAD_FAILED");
    EXPECT_EQ(phases(unreachable), (std::vector<std::string>{"verifying", "downloading"}));
    EXPECT_TRUE(engine_in_slot());
    EXPECT_EQ(service_->snapshot().active_target, TranscriptionTarget::local("large-v3-turbo"));
    models::testing::set_hub(models::testing::Hub{hub_.base_url() + "/", test_support::test_certificate().certificate});

    // Reachable again, during a take: the files are fetched while the take
    // runs, the swap waits for its end.
    auto disposals = watch_disposals();
    admit_take("take-repair");
    const auto id = select(TranscriptionTarget::local("large-v3-turbo"), "repair");
    wait_for_phase(id, "waiting_for_recording");
    EXPECT_TRUE(engine_in_slot());
    EXPECT_EQ(read_bytes(models_dir_ / file.local_name), whisper_bytes_);
    take_.reset();
    ASSERT_TRUE(wait(id)) << failure_of(id).message;
    EXPECT_EQ(phases(id), (std::vector<std::string>{"verifying", "downloading", "verifying", "loading",
                                                   "waiting_for_recording", "committing"}));
    EXPECT_TRUE(engine_in_slot()->local_as<transcription::whisper::WhisperTranscriber>());
    // The engine of the damaged files, given up after the swap, on the blocking pool.
    EXPECT_EQ(disposals->total, 1);
    EXPECT_EQ(disposals->off_pool, 0);
    EXPECT_EQ(service_->snapshot().readiness, TranscriptionReadiness::ready);
    models::testing::set_clock(nullptr);

    // The first message at once, then (with an hour between publications)
    // only the one that reaches the total.
    const auto progress = app_->events.payloads("download-progress");
    ASSERT_GE(progress.size(), 1u);
    ASSERT_LE(progress.size(), 2u);
    const json &last = progress.back();
    EXPECT_EQ(last["downloaded"], whisper_bytes_.size());
    EXPECT_EQ(last["total"], whisper_bytes_.size());
    EXPECT_EQ(last["percent"], 100.0);
    EXPECT_EQ(last["jobId"], "repair");
    EXPECT_EQ(last["model"], "large-v3-turbo");
    std::vector<std::string> keys;
    for (const auto &[key, value] : last.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"downloaded", "jobId", "model", "percent", "total"}));
}

TEST_F(ModelSelection, ACancelledDownloadDrainsUntilTheDownloadEnds) {
    auto &service = make();
    auto gate = std::make_shared<Gate>();
    const auto &file = catalogue_.models[LARGE.value()].files[0];
    hub_.on("GET", SmallCatalogue::hub_path(file), [&, gate](const test_support::RecordedRequest &) {
        gate->wait();
        test_support::Reply reply;
        reply.body = whisper_bytes_;
        reply.content_type = "application/octet-stream";
        return reply;
    });
    auto started = service.download("large-v3");
    ASSERT_TRUE(started);
    const std::string id = started->operation->id;
    wait_for_phase(id, "downloading");
    ASSERT_TRUE(hub_.wait_for_requests(1));
    ASSERT_TRUE(service.cancel(id));
    const auto outcome = wait(id);
    gate->release();
    // The loop's tick or the download's own cancel poll may see the flag
    // first; either way the operation drained and ended cancelled.
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error() == "Model download cancelled." || outcome.error() == "Model change cancelled.")
            << outcome.error();
    EXPECT_EQ(failure_of(id).code, "MODEL_CANCELLED");
    EXPECT_EQ(service.operation(id)->state, ModelOperationState::cancelled);
    const auto seen = phases(id);
    EXPECT_EQ(seen.back(), "draining");
    EXPECT_FALSE(fs::exists(models_dir_ / file.local_name));
    EXPECT_TRUE(temp_files_below(models_dir_).empty());
}

TEST_F(ModelSelection, DeleteRefusesTheModelInUseAndAnnouncesTheRemoval) {
    install(TURBO);
    install(DISTIL);
    auto &service = make([](storage::config::Config &config) {
        config.transcription.mode = storage::config::TranscriptionMode::local;
        config.transcription.model = "large-v3-turbo";
    });
    auto in_use = service.delete_model("LARGE-V3-TURBO");
    ASSERT_FALSE(in_use);
    EXPECT_EQ(in_use.error().code, "MODEL_IN_USE");
    EXPECT_FALSE(service.snapshot().operation);
    EXPECT_EQ(service.delete_model("tiny").error().code, "MODEL_UNKNOWN");

    auto started = service.delete_model("Distil-Large-V3.5");
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait(started->operation->id));
    EXPECT_FALSE(fs::exists(models_dir_ / catalogue_.models[DISTIL.value()].files[0].local_name));
    auto removed = app_->events.payloads("model-uninstalled");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], (json{{"model", "distil-large-v3.5"}}));
}

TEST_F(ModelSelection, RequestChecksRunInOrder) {
    auto &service = make();
    // A local target and no model files: setup is not complete.
    EXPECT_FALSE(service.snapshot().setup_complete);
    EXPECT_EQ(service.snapshot().readiness, TranscriptionReadiness::unavailable);
    struct Case {
        std::string id;
        TranscriptionTarget target;
        std::string code;
    };
    const Case cases[] = {
            {std::string(65, 'a'), TranscriptionTarget::cloud("1"), "INVALID_REQUEST_ID"},
            {"", TranscriptionTarget::local("nope"), "INVALID_REQUEST_ID"},
            {"a_b", TranscriptionTarget::cloud(std::nullopt), "INVALID_REQUEST_ID"},
            {"a b", TranscriptionTarget::cloud(std::nullopt), "INVALID_REQUEST_ID"},
            {"ok", TranscriptionTarget::cloud("en1"), "INVALID_LANGUAGE"},
            {"ok", TranscriptionTarget::cloud("pt_br"), "INVALID_LANGUAGE"},
            {"ok", TranscriptionTarget::cloud(std::string(33, 'a')), "INVALID_LANGUAGE"},
            {"ok", TranscriptionTarget::local("large-v2"), "MODEL_UNKNOWN"},
    };
    for (const auto &c : cases) {
        auto answer = service.select({c.id, c.target});
        ASSERT_FALSE(answer) << c.id;
        EXPECT_EQ(answer.error().code, c.code) << c.id;
    }
    EXPECT_EQ(app_->events.count("transcription-state-changed"), 0u);

    // "auto" in any case, with blanks around it, is no language at all.
    auto started = service.select({std::string(64, 'z'), TranscriptionTarget::cloud("  AuTo ")});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->operation->target, TranscriptionTarget::cloud(std::nullopt));
    (void)wait(started->operation->id);
    auto other = service.select({"other", TranscriptionTarget::cloud(std::string(32, 'a'))});
    ASSERT_TRUE(other);
    (void)wait("other");
}

class ModelCommands : public ModelSelection {
protected:
    void manage_all() {
        states.manage(service_);
        states.manage(engine_);
        states.manage(shared_models_);
        states.manage(config_);
    }
    platform::shell::CommandResult call(const std::string &name, json args = json::object()) {
        const auto *command = app_main::find_command(name);
        EXPECT_TRUE(command && command->routine) << name;
        if (!command || !command->routine) return std::unexpected(json("no routine"));
        platform::shell::Invocation invocation;
        invocation.command = name;
        invocation.body = std::move(args);
        invocation.window_label = "dashboard";
        invocation.states = &states;
        return command->routine(invocation);
    }
    platform::shell::StateStore states;
};

TEST_F(ModelCommands, SnapshotAndSelectionThroughTheCommandTable) {
    install(TURBO);
    make();
    manage_all();
    auto before = call("get_transcription_snapshot");
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)["readiness"], "unavailable");
    EXPECT_EQ(*call("get_transcription_mode"), "local");

    auto refused = call("select_transcription_target",
                        {{"request", {{"requestId", "bad id"}, {"target", {{"kind", "local"}, {"modelId", "x"}}}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (json{{"code", "INVALID_REQUEST_ID"}, {"message", "Invalid model request ID."},
                                     {"recovery", "retry"}}));

    const json request = {{"requestId", "page-1"}, {"target", {{"kind", "local"}, {"modelId", "large-v3-turbo"}}}};
    auto started = call("select_transcription_target", {{"request", request}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["operation"]["id"], "page-1");
    EXPECT_EQ((*started)["operation"]["requestId"], "page-1");
    ASSERT_TRUE(call("select_transcription_target", {{"request", request}}));
    ASSERT_TRUE(wait("page-1"));
    EXPECT_EQ((*call("get_transcription_snapshot"))["readiness"], "ready");
    EXPECT_EQ((*call("get_model_operation", {{"jobId", "page-1"}}))["state"], "succeeded");
    EXPECT_TRUE(call("get_model_operation", {{"jobId", "nobody"}})->is_null());
    EXPECT_EQ(*call("is_model_loaded"), true);

    auto in_use = call("delete_model", {{"modelName", "large-v3-turbo"}});
    ASSERT_FALSE(in_use);
    EXPECT_EQ(in_use.error()["code"], "MODEL_IN_USE");
    const auto before_cancel = *call("get_transcription_snapshot");
    EXPECT_EQ(*call("cancel_model_operation", {{"jobId", "nobody"}}), before_cancel);
    auto models = call("get_models");
    ASSERT_TRUE(models) << models.error();
    ASSERT_EQ(models->size(), 6u);
    EXPECT_EQ((*models)[2]["name"], "large-v3-turbo");
    EXPECT_EQ((*models)[2]["downloaded"], true);
    EXPECT_EQ((*models)[0]["downloaded"], false);
}

TEST_F(ModelCommands, ModeLanguageAndProviderCommands) {
    make([](storage::config::Config &config) {
        config.transcription.mode = storage::config::TranscriptionMode::cloud;
    });
    manage_all();
    // Nothing active yet: "local", whatever is configured.
    EXPECT_EQ(*call("get_transcription_mode"), "local");
    EXPECT_EQ(*call("any_model_downloaded"), false);
    auth::testing::sign_in(account_->service(), "user-1");
    auth::testing::set_access_token(account_->service(), "token-1");

    ASSERT_TRUE(call("set_transcription_mode", {{"mode", "CLOUD"}, {"language", "EN"}}));
    EXPECT_EQ(service_->snapshot().active_target, TranscriptionTarget::cloud("en"));
    EXPECT_EQ(*call("get_transcription_mode"), "cloud");
    EXPECT_EQ(call("set_transcription_mode", {{"mode", "cloud "}}).error(), "Unknown transcription mode");
    for (const char *language : {"Auto", ""}) {
        ASSERT_TRUE(call("set_cloud_language", {{"language", "fr"}}));
        EXPECT_EQ(service_->snapshot().active_target, TranscriptionTarget::cloud("fr"));
        ASSERT_TRUE(call("set_cloud_language", {{"language", language}}));
        EXPECT_EQ(service_->snapshot().active_target, TranscriptionTarget::cloud(std::nullopt)) << language;
    }
    EXPECT_EQ(call("load_model", {{"modelName", "large-v2"}}).error(), "Unknown speech model.");

    ASSERT_TRUE(call("set_cloud_provider", {{"provider", "elsewhere"}}));
    EXPECT_EQ(saved().transcription.cloud_provider, "mai");
    EXPECT_EQ(*call("get_cloud_provider"), "mai");

    install(TURBO);
    EXPECT_EQ(*call("any_model_downloaded"), true);
    ASSERT_TRUE(call("load_model", {{"modelName", "large-v3-turbo"}}));
    EXPECT_EQ(*call("get_transcription_mode"), "local");
    ASSERT_TRUE(call("set_transcription_mode", {{"mode", "Cloud"}}));
    ASSERT_TRUE(call("set_transcription_mode", {{"mode", "local"}}));
    EXPECT_EQ(service_->snapshot().active_target, TranscriptionTarget::local("large-v3-turbo"));

    // Without a model manager there is no model to find.
    shared_models_->manager.reset();
    EXPECT_EQ(*call("any_model_downloaded"), false);
    EXPECT_EQ(call("download_model", {{"modelName", "large-v3"}}).error(), "Model storage is unavailable.");
}

}  // namespace
