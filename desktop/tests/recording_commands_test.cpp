// The recording commands called by name through the program's shell as the
// pill's page calls them (Xvfb with the test window manager), over a private
// PulseAudio whose null sink's monitor is the microphone and whose real
// `pactl` mutes the output: speech played during a take lands in it, the
// output is muted during a take and given back by every way a take ends,
// unattended takes expire on a manual clock, and the start-up runner's
// failure rules. The device commands' failed switch needs a device that
// refuses to open, which only the fake audio host can give.
#include "application/models.h"
#include "audio/capture.h"
#include "audio/fake_host.h"
#include "audio/pulse_fixture.h"
#include "auth/service.h"
#include "auth/testing.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "observability/command_span.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "support/claim.h"
#include "support/command_shell.h"
#include "support/shell_call.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <utility>
#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;
using namespace audio::testing;
using commands::recording::RECORDING_SESSIONS;
using platform::shell::CommandResult;
using platform::shell::Json;
namespace cmd = commands::audio;

constexpr const char *NO_ENGINE = "No transcription backend loaded. Please select a model or enable cloud mode.";

std::string fresh_id(const std::string &name) {
    static std::atomic<int> counter{0};
    return name + "-" + std::to_string(++counter);
}

// The registry's clock for the whole run: detached tasks of a take may still
// sleep on it after a test ends.
platform::runtime::ManualClock &manual_clock() {
    static auto *clock = new platform::runtime::ManualClock();
    return *clock;
}

// The program stops the process runtime before it exits; so does this
// test, or the runtime's workers outlive the TLS library's exit handler and
// the per-thread state it keeps for them is never freed.
class StopProcessRuntime : public ::testing::Environment {
public:
    void TearDown() override { platform::runtime::process_runtime().shutdown(); }
};
[[maybe_unused]] ::testing::Environment *const stop_process_runtime =
    ::testing::AddGlobalTestEnvironment(new StopProcessRuntime);

class RecordingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = scratch_folder("recording-commands");
        pulse = std::make_unique<PrivatePulse>(scratch);
        ASSERT_TRUE(pulse->ready()) << "private PulseAudio did not start";
        shell = &test_support::command_shell();
        audio::set_audio_host(nullptr);
        auto loaded = storage::config::Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config = std::make_shared<storage::ConfigState>(std::move(*loaded));
        auth::testing::sign_in(account->service(), "user-1");
        *engine->selected.lock() = application::models::TranscriberKind{};

        auto built = audio::capture::AudioCapture::new_excluding(std::nullopt, std::nullopt);
        ASSERT_TRUE(built) << built.error().text();
        // A null sink's monitor starts delivering about a second after the
        // stream opens; the program opens its stream at start-up.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while ((*built)->tick_count() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_GE((*built)->tick_count(), 3u);
        capture->slot.lock()->capture = std::move(*built);

        auto &states = shell->states();
        states.manage(capture);
        states.manage(account);
        states.manage(engine);
        states.manage(config);
        states.manage(std::static_pointer_cast<audio::AppHandle>(app));
        ASSERT_TRUE(RECORDING_SESSIONS.accepts_recording());
    }

    void TearDown() override {
        RECORDING_SESSIONS.use_clock(nullptr);
        cmd::set_mute_restorer_for_testing({});
        if (auto active = RECORDING_SESSIONS.active_id()) (void)cmd::cancel_recording_session(*active, *capture);
        capture->slot.lock()->capture.reset();
        pulse.reset();
    }

    // A call as the pill's page makes it.
    CommandResult invoke(const std::string &name, Json args = Json::object()) {
        return test_support::call_through_shell(*shell, name, std::move(args), "main");
    }
    test_support::PendingAnswer start(const std::string &name, Json args) {
        return test_support::start_through_shell(*shell, name, std::move(args), "main");
    }
    // A command every page is refused (the take's state and length), by the
    // command table's own road.
    CommandResult invoke_refused_to_pages(const std::string &name) {
        return test_support::call_past_access_check(*shell, name, Json::object(), "main");
    }

    std::string sink_mute() {
        auto out = pulse->pactl("get-sink-mute " + std::string(PrivatePulse::SINK));
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        return out;
    }

    void set_mute_setting(bool on) {
        ASSERT_TRUE(config->update([on](storage::config::Config &c) -> std::expected<void, std::string> {
            c.audio.mute_system_audio_while_recording = on;
            return {};
        }));
    }

    // Waits for the event itself (a task sends it), at most 10 s.
    std::optional<nlohmann::ordered_json> event(const std::string &name) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto seen = app->payloads(name); !seen.empty()) return seen.front();
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Moves the registry's clock a second at a time until `name` is sent.
    std::optional<nlohmann::ordered_json> advance_until(const std::string &name, std::chrono::seconds limit) {
        auto &clock = manual_clock();
        for (std::chrono::seconds moved{0}; moved <= limit; moved += 1s) {
            if (auto seen = app->payloads(name); !seen.empty()) return seen.front();
            clock.wait_for_sleepers(1, 2s);
            clock.advance(1s);
        }
        return event(name);
    }

    std::filesystem::path scratch;
    std::unique_ptr<PrivatePulse> pulse;
    platform::shell::Shell *shell = nullptr;
    std::shared_ptr<storage::ConfigState> config;
    std::shared_ptr<cmd::ManagedAudioCapture> capture = std::make_shared<cmd::ManagedAudioCapture>();
    test_support::claim::RefusingPort unreachable;
    std::shared_ptr<auth::SharedAuthService> account =
        std::make_shared<auth::SharedAuthService>(unreachable.url(), unreachable.url());
    std::shared_ptr<application::models::EngineSlot> engine = std::make_shared<application::models::EngineSlot>();
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

TEST_F(RecordingCommands, SpeechPlayedBetweenStartAndStopIsInTheTake) {
    const auto wav = scratch / "speech.wav";
    ASSERT_EQ(run_shell("espeak-ng -s 190 -w '" + wav.string() + "' 'quillory records this sentence'"), 0);
    const std::string id = fresh_id("speech");

    ASSERT_EQ(invoke("start_recording", {{"sessionId", id}}).value(), nullptr);
    EXPECT_EQ(invoke_refused_to_pages("is_recording").value(), true);
    EXPECT_EQ(RECORDING_SESSIONS.capture_id(), id);
    ASSERT_EQ(run_shell("paplay '" + wav.string() + "'"), 0);
    ASSERT_EQ(invoke("stop_recording", {{"sessionId", id}}).value(), nullptr);
    EXPECT_EQ(invoke_refused_to_pages("is_recording").value(), false);
    EXPECT_TRUE(RECORDING_SESSIONS.awaiting_submit(id));
    const float seconds = invoke_refused_to_pages("get_recording_duration").value().get<float>();
    EXPECT_GT(seconds, 1.0f);

    auto samples = capture->slot.lock()->capture->take_buffer();
    double loudest = 0;
    for (std::size_t i = 0; i + 320 <= samples.size(); i += 320) {
        double energy = 0;
        for (std::size_t j = i; j < i + 320; ++j) energy += samples[j] * samples[j];
        loudest = std::max(loudest, std::sqrt(energy / 320));
    }
    EXPECT_GT(loudest, 0.05) << "the speech is not in the take";
    // A second stop finds the take already closed.
    EXPECT_EQ(invoke("stop_recording", {{"sessionId", id}}).error(), "Invalid recording transition");
    EXPECT_EQ(invoke("cancel_recording_session", {{"sessionId", id}}).value(), nullptr);
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
}

TEST_F(RecordingCommands, TheOutputIsMutedDuringATakeAndGivenBackByEveryEnd) {
    set_mute_setting(true);
    ASSERT_EQ(sink_mute(), "Mute: no");
    // (name of the end, how the take ends after its start)
    const std::vector<std::pair<const char *, std::function<void(const std::string &)>>> ends = {
        {"stop", [&](const std::string &id) { ASSERT_EQ(invoke("stop_recording", {{"sessionId", id}}).value(), nullptr); }},
        {"cancel",
         [&](const std::string &id) {
             ASSERT_EQ(invoke("cancel_recording_session", {{"sessionId", id}}).value(), nullptr);
         }},
        {"page reload", [&](const std::string &) { cmd::reclaim_unsubmitted_take_now(*capture); }},
    };
    for (const auto &[name, end] : ends) {
        const std::string id = fresh_id("mute");
        ASSERT_EQ(invoke("start_recording", {{"sessionId", id}}).value(), nullptr) << name;
        EXPECT_EQ(sink_mute(), "Mute: yes") << name;
        end(id);
        EXPECT_EQ(sink_mute(), "Mute: no") << name;
        EXPECT_EQ(invoke_refused_to_pages("is_recording").value(), false) << name;
        if (std::string(name) == "stop") {
            ASSERT_EQ(invoke("cancel_recording_session", {{"sessionId", id}}).value(), nullptr);
        }
        EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording()) << name;
    }
}

// CPU time this process has used so far, in seconds.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A sound server that suspends the microphone's source leaves a stream that
// is open but delivers nothing. Whether that happens before the take (the
// silent-stream watchdog then rebuilds the stream and fails over) or in its
// middle, the stream thread must not spin, and a stop must answer at once
// with what was captured instead of waiting for the source to come back.
TEST_F(RecordingCommands, ASuspendedSourceNeitherSpinsNorHoldsUpTheStop) {
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "suspended before the take" : "suspended during the take");
        const std::string id = fresh_id("suspended");
        if (before) pulse->suspend(true);
        ASSERT_EQ(invoke("start_recording", {{"sessionId", id}}).value(), nullptr);
        if (!before) {
            std::this_thread::sleep_for(1s);
            pulse->suspend(true);
        }
        // Long enough for the watchdog's rebuild and fail-over (0.6 s), and
        // for a spinning stream thread to show in the CPU time.
        const double cpu_before = process_cpu_seconds();
        std::this_thread::sleep_for(2s);
        const double cpu_spent = process_cpu_seconds() - cpu_before;

        const auto asked = std::chrono::steady_clock::now();
        // A stop stuck behind the device would wait until the source came back.
        const auto stopped = start("stop_recording", {{"sessionId", id}}).wait_for(10s);
        const auto waited = std::chrono::steady_clock::now() - asked;
        pulse->suspend(false);
        ASSERT_TRUE(stopped) << "stop_recording did not answer while the source was suspended";
        EXPECT_EQ(stopped->value(), nullptr);
        // Generous for a busy machine; the fault waited for the source.
        EXPECT_LT(waited, 3s);
        // A spinning stream thread used 1.3 s of the 2; a waiting one about 0.2.
        EXPECT_LT(cpu_spent, 0.6) << "CPU seconds used while the source was suspended";
        const float seconds = invoke_refused_to_pages("get_recording_duration").value().get<float>();
        if (before)
            EXPECT_EQ(seconds, 0.0f);
        else
            EXPECT_GT(seconds, 0.5f) << "the audio from before the suspension is gone";
        EXPECT_EQ(invoke("cancel_recording_session", {{"sessionId", id}}).value(), nullptr);
        EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
    }
}

// A stop that finds a push-to-talk release tail still recording goes on the
// moment the tail ends, and a cancel meanwhile ends it at once: the tail's
// end and the cancel are announced, so the stop needs no clock to notice
// them (the registry's stays still here).
// Each case runs in a process of its own: a take that ended leaves the
// registry's clock a moment later, which would spoil the next case's count
// of sleepers.
class ReleaseTailStop : public RecordingCommands {
protected:
    void stop_while_a_tail_records(bool cancel) {
        RECORDING_SESSIONS.use_clock(&manual_clock());
        const std::string id = fresh_id("tail");
        ASSERT_EQ(invoke("start_recording", {{"sessionId", id}}).value(), nullptr);
        const std::size_t asleep = manual_clock().sleepers();
        RaisedTail tail;
        const auto stopping = start("stop_recording", {{"sessionId", id}});
        // The stop's time limit is the one more sleeper.
        ASSERT_TRUE(manual_clock().wait_for_sleepers(asleep + 1));
        if (cancel)
            ASSERT_EQ(invoke("cancel_recording_session", {{"sessionId", id}}).value(), nullptr);
        else
            tail.lower();
        const auto stopped = stopping.wait_for(10s);
        tail.lower();
        ASSERT_TRUE(stopped) << "the stop did not notice";
        if (cancel) {
            EXPECT_EQ(stopped->error(), "Recording cancelled");
        } else {
            EXPECT_EQ(stopped->value(), nullptr);
            EXPECT_TRUE(RECORDING_SESSIONS.awaiting_submit(id));
            ASSERT_EQ(invoke("cancel_recording_session", {{"sessionId", id}}).value(), nullptr);
        }
        EXPECT_EQ(invoke_refused_to_pages("is_recording").value(), false);
        EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
    }

private:
    // Lowered at the latest when the case ends, so a failed check does not
    // leave the stop waiting for the tail, and the shell's pool with it.
    struct RaisedTail {
        RaisedTail() { audio::capture::ACTIVE_RELEASE_TAILS.raise(); }
        ~RaisedTail() { lower(); }
        RaisedTail(const RaisedTail &) = delete;
        RaisedTail &operator=(const RaisedTail &) = delete;
        void lower() {
            if (std::exchange(raised, false)) audio::capture::ACTIVE_RELEASE_TAILS.lower();
        }
        bool raised = true;
    };
};

TEST_F(ReleaseTailStop, AStopWaitingForAReleaseTailGoesOnWhenItEnds) { stop_while_a_tail_records(false); }

TEST_F(ReleaseTailStop, AStopWaitingForAReleaseTailEndsWhenTheTakeIsCancelled) { stop_while_a_tail_records(true); }

TEST_F(RecordingCommands, AStartWithoutAnEngineNeverOpensTheMicrophone) {
    engine->selected.lock()->reset();
    set_mute_setting(true);
    const std::string id = fresh_id("no-engine");
    EXPECT_EQ(invoke("start_recording", {{"sessionId", id}}).error(), NO_ENGINE);
    EXPECT_EQ(capture->slot.lock()->capture->millis_since_intake_opened(), std::nullopt);
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_EQ(RECORDING_SESSIONS.active_id(), std::nullopt);

    // Signed out: refused at the account binding, the take gone too.
    *engine->selected.lock() = application::models::TranscriberKind{};
    auth::testing::sign_out(account->service());
    EXPECT_EQ(invoke("start_recording", {{"sessionId", fresh_id("signed-out")}}).error(), auth::SUPERSEDED);
    EXPECT_EQ(RECORDING_SESSIONS.active_id(), std::nullopt);
    // A malformed id is the registry's refusal.
    EXPECT_EQ(invoke("start_recording", {{"sessionId", "a b"}}).error(), "Invalid recording session ID");
}

// A take held past its 120 s limit is stopped there with its audio kept for
// the page to transcribe (the page's own stop then answers with that stop);
// a stopped take that nobody submits expires.
TEST_F(RecordingCommands, ATakeHeldPastItsLimitIsStoppedAndKeptAndUnattendedTakesExpire) {
    RECORDING_SESSIONS.use_clock(&manual_clock());
    set_mute_setting(true);

    const std::string held = fresh_id("held");
    ASSERT_EQ(invoke("start_recording", {{"sessionId", held}}).value(), nullptr);
    std::this_thread::sleep_for(1500ms);  // real audio in the take
    const auto limit = advance_until("recording-limit-reached", 130s);
    ASSERT_TRUE(limit);
    EXPECT_EQ(*limit, (nlohmann::ordered_json{{"sessionId", held}}));
    EXPECT_TRUE(app->payloads("recording-cancelled").empty());
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_EQ(invoke_refused_to_pages("is_recording").value(), false);
    EXPECT_TRUE(RECORDING_SESSIONS.awaiting_submit(held));
    EXPECT_GT(invoke_refused_to_pages("get_recording_duration").value().get<float>(), 0.5f);
    EXPECT_EQ(invoke("stop_recording", {{"sessionId", held}}).value(), nullptr);
    EXPECT_TRUE(RECORDING_SESSIONS.awaiting_submit(held));
    // Nobody submits it: it expires like any stopped take.
    auto cancelled = advance_until("recording-cancelled", 40s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, (nlohmann::ordered_json{{"reason", "abandoned"}, {"sessionId", held}}));
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
    EXPECT_TRUE(RECORDING_SESSIONS.was_cancelled(held));

    app->events.clear();
    const std::string never_submitted = fresh_id("never-submitted");
    ASSERT_EQ(invoke("start_recording", {{"sessionId", never_submitted}}).value(), nullptr);
    ASSERT_EQ(invoke("stop_recording", {{"sessionId", never_submitted}}).value(), nullptr);
    cancelled = advance_until("recording-cancelled", 40s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, (nlohmann::ordered_json{{"reason", "abandoned"}, {"sessionId", never_submitted}}));
    EXPECT_EQ(app->payloads("recording-cancelled").size(), 1u);
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
}

TEST_F(RecordingCommands, AFailedCleanUpStillExpiresTheTake) {
    RECORDING_SESSIONS.use_clock(&manual_clock());
    // pactl cannot be made to fail on cue, so the restorer is replaced.
    cmd::set_mute_restorer_for_testing([] { return std::expected<void, std::string>(std::unexpected("no sound server")); });
    const std::string id = fresh_id("cleanup-fails");
    ASSERT_EQ(invoke("start_recording", {{"sessionId", id}}).value(), nullptr);
    ASSERT_TRUE(advance_until("recording-limit-reached", 130s));
    auto cancelled = advance_until("recording-cancelled", 40s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["reason"], "abandoned");
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
}

// The start-up runner: which error is replied, which stage reports it, and
// how often the intake is closed.
TEST(RecordingStartup, BranchFailuresAndCleanUp) {
    using Outcome = std::expected<void, std::string>;
    struct Case {
        std::optional<std::string> focus_error, capture_error, cleanup_error;
        Outcome reply;
        std::string stage;
        int cleanups;
    };
    const std::vector<Case> cases = {
        {{}, {}, {}, Outcome{}, "command", 0},
        {"focus failed", {}, {}, std::unexpected("focus failed"), "recording.vocabulary", 1},
        {{}, "capture failed", {}, std::unexpected("capture failed"), "recording.capture", 1},
        {"focus failed", "capture failed", {}, std::unexpected("focus failed"), "recording.vocabulary", 1},
        {"focus failed", {}, "Could not restore system audio: x", std::unexpected("Could not restore system audio: x"),
         "recording.cleanup", 1},
    };
    for (const auto &c : cases) {
        int cleanups = 0;
        std::string stage;
        auto step = [](std::optional<std::string> error, observability::Stage name) -> cmd::Step {
            return [error, name]() -> asio::awaitable<Outcome> {
                observability::set_command_stage(name);
                if (error) co_return std::unexpected(*error);
                co_return Outcome{};
            };
        };
        cmd::Step cleanup = [&cleanups, error = c.cleanup_error]() -> asio::awaitable<Outcome> {
            ++cleanups;
            if (error) co_return std::unexpected(*error);
            co_return Outcome{};
        };
        auto body = [&]() -> asio::awaitable<Outcome> {
            auto result = co_await cmd::run_recording_startup(step(c.focus_error, "recording.vocabulary"),
                                                              step(c.capture_error, "recording.capture"), cleanup);
            stage = std::string(observability::current_command_stage());
            co_return result;
        };
        auto reply = platform::runtime::block_on(platform::runtime::process_runtime(),
                                                 observability::command_span<void>("start_recording", body()));
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, c.reply);
        EXPECT_EQ(stage, c.stage);
        EXPECT_EQ(cleanups, c.cleanups);
    }
}

// ---- Input devices ------------------------------------------------------------

TEST(RecordingDevices, ProfileResolution) {
    using audio::capture::AudioInputDevice;
    const std::vector<AudioInputDevice> both = {{"usb", false}, {"built-in", true}};
    struct Case {
        std::optional<std::string> preferred, fallback;
        std::vector<AudioInputDevice> devices;
        std::optional<std::string> device;
        bool fallback_profile;
    };
    const std::vector<Case> cases = {
        {{}, {}, both, {}, false},
        {{}, "usb", both, {}, false},  // a fallback alone is not looked at
        {"usb", "built-in", both, "usb", false},
        {"headset", "built-in", both, "built-in", true},
        {"headset", "dock", both, {}, true},
        {"headset", {}, {}, {}, true},
    };
    for (const auto &c : cases) {
        storage::config::AudioSettings profile;
        profile.preferred_input_device = c.preferred;
        profile.fallback_input_device = c.fallback;
        const auto resolved = cmd::resolve_input_device_preference_for_devices(profile, c.devices);
        EXPECT_EQ(resolved.device, c.device) << c.preferred.value_or("-") << "/" << c.fallback.value_or("-");
        EXPECT_EQ(resolved.using_fallback_profile, c.fallback_profile);
    }
}

// A device that refuses to open can only come from the fake host. Opening a
// capture tries every device in turn, so a switch fails only when none
// opens; each of these refuses its next `refusals` opens.
class RefusingDevice final : public FakeDevice {
public:
    RefusingDevice(std::string name, platform::audio::StreamConfig config) : FakeDevice(std::move(name)) {
        ranges = std::vector<platform::audio::SupportedConfigRange>{
            {config.channels, config.sample_rate, config.sample_rate, config.format}};
        default_input = config;
    }
    std::expected<std::unique_ptr<platform::audio::Stream>, platform::audio::HostError> build_input_stream(
        const platform::audio::StreamConfig &config, platform::audio::InputDataCallback on_data,
        platform::audio::StreamErrorCallback on_error) override {
        if (refusals > 0) {
            --refusals;
            return std::unexpected(platform::audio::HostError::device_not_available());
        }
        return FakeDevice::build_input_stream(config, std::move(on_data), std::move(on_error));
    }
    std::atomic<int> refusals{0};
};

class RecordingDeviceSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = scratch_folder("recording-devices");
        ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
        host = std::make_shared<FakeHost>();
        const platform::audio::StreamConfig mono{1, 16'000, platform::audio::SampleFormat::F32};
        for (const char *name : {"built-in", "usb", "broken"}) {
            devices.push_back(std::make_shared<RefusingDevice>(name, mono));
            host->listed.push_back(devices.back());
        }
        host->default_input_name = "built-in";
        audio::set_audio_host(host);
        auto loaded = storage::config::Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config = std::make_shared<storage::ConfigState>(std::move(*loaded));
        ASSERT_TRUE(cmd::rebuild_audio_capture(*capture->slot.lock(), std::nullopt));
    }
    void TearDown() override {
        capture->slot.lock()->capture.reset();
        audio::set_audio_host(nullptr);
    }

    std::optional<std::string> stored_preferred() {
        auto reread = storage::config::Config::load();
        return reread ? reread->audio.preferred_input_device : std::nullopt;
    }

    std::filesystem::path scratch;
    std::shared_ptr<FakeHost> host;
    std::vector<std::shared_ptr<RefusingDevice>> devices;
    std::shared_ptr<storage::ConfigState> config;
    std::shared_ptr<cmd::ManagedAudioCapture> capture = std::make_shared<cmd::ManagedAudioCapture>();
};

TEST_F(RecordingDeviceSwitch, SwitchesKeepsOrRestores) {
    auto state = cmd::set_input_device_profile(*capture, *config, "usb", "");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->active_device_name, "usb");
    EXPECT_EQ(state->fallback_device_name, std::nullopt);  // empty means none
    EXPECT_EQ(stored_preferred(), "usb");

    for (auto &device : devices) device->refusals = 1;
    auto failed = cmd::set_input_device_profile(*capture, *config, "broken", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to switch microphone: ")) << failed.error();
    // The old names in the file and the old device open again.
    EXPECT_EQ(stored_preferred(), "usb");
    EXPECT_EQ(config->snapshot().config.audio.preferred_input_device, "usb");
    EXPECT_EQ(capture->slot.lock()->capture->device_name(), "usb");

    // Refused while a take holds the registry; the state still answers.
    {
        auto take = RECORDING_SESSIONS.admit(fresh_id("device-take"));
        ASSERT_TRUE(take) << take.error();
        EXPECT_EQ(cmd::set_input_device_profile(*capture, *config, "built-in", std::nullopt).error(),
                  "Finish the current recording or settings change before switching microphones.");
        auto during = cmd::get_audio_input_state(*capture, *config);
        ASSERT_TRUE(during);
        EXPECT_EQ(during->active_device_name, "usb");
    }

    // The preferred device unplugged, the fallback present.
    host->listed.erase(host->listed.begin() + 1);
    ASSERT_TRUE(config->update([](storage::config::Config &c) -> std::expected<void, std::string> {
        c.audio.fallback_input_device = "built-in";
        return {};
    }));
    auto reconciled = cmd::get_audio_input_state(*capture, *config);
    ASSERT_TRUE(reconciled);
    EXPECT_EQ(reconciled->active_device_name, "built-in");
    EXPECT_TRUE(reconciled->using_fallback_profile);
    EXPECT_FALSE(reconciled->preferred_device_available);
    EXPECT_FALSE(reconciled->using_fallback_input);
    const auto json = cmd::to_json(*reconciled);
    std::vector<std::string> keys;
    for (const auto &[key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"devices", "preferred_device_name", "fallback_device_name",
                                              "active_device_name", "active_device_is_default",
                                              "preferred_device_available", "fallback_device_available",
                                              "using_fallback_profile", "using_fallback_input", "is_recording",
                                              "error"}));
}

TEST_F(RecordingDeviceSwitch, WithoutACapture) {
    capture->slot.lock()->capture.reset();
    EXPECT_EQ(cmd::is_recording(*capture).error(),
              "Audio capture is unavailable. Check microphone permissions and restart Quillory.");
    capture->slot.lock()->startup_error = "no device";
    EXPECT_EQ(cmd::get_recording_duration(*capture).error(), "Microphone initialization failed: no device");
    EXPECT_EQ(cmd::streaming_capture_view(*capture).error(), "Microphone unavailable");
}

}  // namespace
