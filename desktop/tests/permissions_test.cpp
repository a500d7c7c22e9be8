// The permission checks: the microphone probe against a scripted audio host
// (devices that are missing, unusable, unreadable or that hang, which no
// real device here does on demand) and once against a real microphone, the
// null sink of a private PulseAudio through ALSA; the bounded probes; and
// the two commands as the page calls them.
#include "audio/fake_host.h"
#include "audio/pulse_fixture.h"
#include "commands/permissions.h"
#include "main/invoke_handler.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include <sys/wait.h>

namespace {

using namespace commands::permissions;
using audio::testing::FakeDevice;
using audio::testing::FakeHost;
using platform::audio::HostError;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using namespace std::chrono_literals;

constexpr StreamConfig MONO{1, 48000, SampleFormat::F32};
constexpr const char *NO_MICROPHONE =
        "Quillory could not find any usable microphone. Check that PipeWire or PulseAudio is running, install "
        "pipewire-alsa if needed, and verify microphone permissions.";

std::shared_ptr<storage::ConfigState> settings(std::optional<std::string> preferred) {
    storage::config::Config config;
    config.audio.preferred_input_device = std::move(preferred);
    return std::make_shared<storage::ConfigState>(std::move(config));
}

// A host whose enumeration blocks until the test lets it go: an audio stack
// that hangs.
class StuckHost final : public platform::audio::Host {
public:
    std::shared_ptr<platform::audio::Device> default_input_device() override { return nullptr; }
    std::shared_ptr<platform::audio::Device> default_output_device() override { return nullptr; }
    std::expected<std::vector<std::shared_ptr<platform::audio::Device>>, HostError> devices() override {
        entered.count_down();
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return free; });
        return std::vector<std::shared_ptr<platform::audio::Device>>{};
    }
    void release() {
        std::lock_guard lock(mutex);
        free = true;
        released.notify_all();
    }
    std::latch entered{1};

private:
    std::mutex mutex;
    std::condition_variable released;
    bool free = false;
};

class PermissionsTest : public ::testing::Test {
protected:
    void SetUp() override { audio::set_audio_host(host); }
    void TearDown() override { audio::set_audio_host(nullptr); }

    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<commands::audio::ManagedAudioCapture> capture = std::make_shared<commands::audio::ManagedAudioCapture>();
};

struct MicrophoneCase {
    const char *name;
    std::function<void(FakeHost &)> devices;
    std::optional<std::string> preferred;
    MicrophoneStatus expected;
    std::vector<std::string> warnings;  // exactly these, in order
};

TEST_F(PermissionsTest, MicrophoneProbeFindsAUsableInputOrSaysWhy) {
    const std::vector<MicrophoneCase> cases = {
        {"a vanished preferred device and a working default: no word about the preferred one",
         [](FakeHost &h) { h.default_input = FakeDevice::input("default", MONO); },
         "USB Headset",
         {true, std::nullopt, false},
         {}},
        {"the preferred device itself",
         [](FakeHost &h) { h.listed = {FakeDevice::with_ranges("USB Headset", {{1, 16000, 48000, SampleFormat::I16}})}; },
         "USB Headset",
         {true, std::nullopt, false},
         {}},
        {"no input device and no preference", [](FakeHost &) {}, std::nullopt, {false, NO_MICROPHONE, false}, {}},
        {"a vanished preferred device and an unusable default, then a usable other one",
         [](FakeHost &h) {
             h.default_input = std::make_shared<FakeDevice>("default");
             h.listed = {FakeDevice::with_ranges("Webcam", {{2, 44100, 44100, SampleFormat::I16}})};
         },
         "Webcam Mic",
         {true, std::nullopt, false},
         {"Default microphone 'default' has no usable input configuration. Looking for another available input "
          "device.",
          "Using non-default microphone 'Webcam' because the preferred/default device was unavailable during "
          "permission checks."}},
        {"a preferred device that lists no input configuration, nothing else",
         [](FakeHost &h) { h.listed = {std::make_shared<FakeDevice>("USB Headset")}; },
         "USB Headset",
         {false,
          "The selected microphone 'USB Headset' is unavailable, and Quillory could not find any usable fallback "
          "microphone. Check that PipeWire or PulseAudio is running, install pipewire-alsa if needed, and verify "
          "microphone permissions.",
          false},
         {}},
        {"an enumeration that fails twice",
         [](FakeHost &h) { h.list_error = HostError::backend("cannot open hint list"); },
         "USB Headset",
         {false,
          "The selected microphone 'USB Headset' is unavailable, and Quillory could not find any usable fallback "
          "microphone. Check that PipeWire or PulseAudio is running, install pipewire-alsa if needed, and verify "
          "microphone permissions.",
          false},
         {"Failed to enumerate input devices while checking preferred microphone 'USB Headset': A backend-specific error has "
          "occurred: cannot open hint list",
          "Failed to enumerate input devices while looking for a fallback microphone: A backend-specific error has "
          "occurred: cannot open hint list"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        *host = FakeHost{};
        c.devices(*host);
        test_support::LogCapture logs;
        const MicrophoneStatus status = check_microphone_permission(*settings(c.preferred), *capture);
        EXPECT_EQ(status, c.expected);
        std::vector<std::string> warnings;
        {
            std::lock_guard lock(logs.lock);
            for (const auto &line : logs.lines)
                if (line.starts_with("warn ")) warnings.push_back(line.substr(5));
        }
        // The final "no microphone" detail is logged too.
        if (!c.expected.available) {
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings.back(), *c.expected.detail);
            warnings.pop_back();
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST_F(PermissionsTest, AnUnreadableDeviceIsLoggedWithTheLibrarysTextAndSkipped) {
    // Enumeration saw its configurations; by the time it is inspected they cannot be read.
    struct Flaky final : FakeDevice {
        using FakeDevice::FakeDevice;
        int reads = 0;
        std::expected<std::vector<platform::audio::SupportedConfigRange>, HostError> supported_input_configs() override {
            if (reads++ == 0) return std::vector<platform::audio::SupportedConfigRange>{{1, 16000, 16000, SampleFormat::I16}};
            return std::unexpected(HostError::backend("device busy"));
        }
    };
    auto flaky = std::make_shared<Flaky>("USB Headset");
    host->listed = {flaky, FakeDevice::with_ranges("Webcam", {{1, 16000, 16000, SampleFormat::I16}})};
    test_support::LogCapture logs;
    EXPECT_TRUE(check_microphone_permission(*settings("USB Headset"), *capture).available);
    EXPECT_TRUE(logs.has("warn The selected microphone 'USB Headset' was found, but Quillory could not read its input "
                         "formats: A backend-specific error has occurred: device busy. Looking for a fallback microphone."));
    EXPECT_TRUE(logs.has("warn Using non-default microphone 'Webcam' because the preferred/default device was "
                         "unavailable during permission checks."));
}

TEST_F(PermissionsTest, AnOpenCaptureAnswersWithoutEnumeratingAndABusyOneIsProbed) {
    host->listed = {FakeDevice::input("Mic", MONO)};
    host->default_input_name = "Mic";
    auto built = audio::capture::AudioCapture::new_excluding(std::nullopt, std::nullopt);
    ASSERT_TRUE(built) << built.error().text();
    capture->slot.lock()->capture = std::move(*built);
    // From here on any enumeration would fail and be logged.
    host->listed.clear();
    host->default_input_name.reset();
    host->list_error = HostError::backend("enumerated");
    {
        test_support::LogCapture logs;
        EXPECT_EQ(check_microphone_permission(*settings(std::nullopt), *capture), (MicrophoneStatus{true, {}, false}));
        std::lock_guard lock(logs.lock);
        for (const auto &line : logs.lines) EXPECT_EQ(line.find("enumerate"), std::string::npos) << line;
    }
    // A capture another holder has locked is not waited for.
    {
        auto held = capture->slot.lock();
        const MicrophoneStatus status = run_blocking_probe(
                "test", MicrophoneStatus{}, [this] { return check_microphone_permission(*settings(std::nullopt), *capture); });
        EXPECT_FALSE(status.available);
        EXPECT_EQ(status.detail, NO_MICROPHONE);
    }
    capture->slot.lock()->capture.reset();
}

TEST_F(PermissionsTest, ABoundedProbeAnswersItsValueOrItsFallback) {
    test_support::LogCapture logs;
    EXPECT_EQ(run_blocking_probe("quick", 0, [] { return 7; }), 7);
    EXPECT_EQ(run_blocking_probe("failing", 3, []() -> int { throw std::runtime_error("device vanished"); }), 3);
    EXPECT_TRUE(logs.has("warn failing probe panicked or was cancelled: device vanished"));

    // A probe that never finishes on its own: the fallback after the limit,
    // the probe left running until it is let go.
    auto gate = std::make_shared<std::latch>(1);
    EXPECT_EQ(run_blocking_probe("stuck", 5, [gate] { gate->wait(); return 9; }, 50ms), 5);
    EXPECT_TRUE(logs.has("warn stuck probe timed out after 50ms"));
    gate->count_down();
}

TEST_F(PermissionsTest, AHangingAudioStackGivesTheMicrophoneFallback) {
    auto stuck = std::make_shared<StuckHost>();
    audio::set_audio_host(stuck);
    test_support::LogCapture logs;
    const PermissionStatus status = build_permission_status(settings("USB Headset"), capture, 100ms);
    stuck->entered.wait();  // the probe did reach the audio stack
    stuck->release();
    EXPECT_FALSE(status.microphone);
    EXPECT_EQ(status.microphone_detail, MICROPHONE_TIMEOUT_DETAIL);
    EXPECT_FALSE(status.microphone_privacy_denied);
    EXPECT_TRUE(status.accessibility);
    EXPECT_TRUE(logs.has("warn permissions.microphone probe timed out after 100ms"));
}

TEST_F(PermissionsTest, BothCommandsAnswerTheSameStatus) {
    host->default_input = FakeDevice::input("default", MONO);
    auto config = settings(std::nullopt);
    platform::shell::StateStore states;
    states.manage(config);
    states.manage(capture);
    auto invoke = [&](const std::string &name) {
        const auto *command = app_main::find_command(name);
        EXPECT_NE(command, nullptr);
        EXPECT_NE(command->routine, nullptr);
        platform::shell::Invocation call;
        call.command = name;
        call.window_label = "dashboard";
        call.states = &states;
        return command->routine(call);
    };
    const auto checked = invoke("check_permissions");
    const auto requested = invoke("request_permissions");
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(requested) << requested.error();
    EXPECT_EQ(*checked, *requested);
    const auto &s = *checked;
    EXPECT_EQ(s.size(), 10u) << s;
    EXPECT_EQ(s["microphone"], true);
    EXPECT_TRUE(s["microphone_detail"].is_null());
    EXPECT_EQ(s["microphone_privacy_denied"], false);
    EXPECT_EQ(s["accessibility"], true);
    EXPECT_TRUE(s["injection_available"].is_boolean());
    EXPECT_TRUE(s["display_server"] == "x11" || s["display_server"] == "wayland") << s;
    EXPECT_TRUE(s["hotkey_supported"].is_boolean());
    for (const char *key : {"hotkey_backend", "hotkey_detail", "desktop_session"})
        EXPECT_TRUE(s[key].is_null() || s[key].is_string()) << key;

    // Without its states the command says which one is missing.
    platform::shell::StateStore empty;
    platform::shell::Invocation call;
    call.command = "check_permissions";
    call.states = &empty;
    EXPECT_FALSE(commands::permissions::check_permissions(call).has_value());
}

// A real microphone: the default ALSA device, which is PulseAudio's, whose
// default source is the null sink's monitor; the preferred device is gone.
TEST(PermissionsPulse, TheDefaultPulseAudioSourceIsAUsableMicrophone) {
    const auto scratch = audio::testing::scratch_folder("permissions");
    audio::testing::PrivatePulse pulse(scratch);
    ASSERT_TRUE(pulse.ready()) << "private PulseAudio did not start";
    audio::set_audio_host(nullptr);
    commands::audio::ManagedAudioCapture capture;
    // Called without the command's 2 s bound: probing every ALSA device can
    // take longer than that on a loaded machine, and the bound has its own
    // test above.
    const MicrophoneStatus status = check_microphone_permission(*settings("No Such Microphone"), capture);
    EXPECT_TRUE(status.available) << status.detail.value_or("");
    EXPECT_FALSE(status.detail.has_value());
}

// A probe that timed out runs on after its test. The test process stops the
// runtime before its statics go, as the program does, so the probe never
// sees what static destruction tore down (a bus error at exit once). The
// child below leaves a probe that waits for the runtime to stop, and tells
// by its exit status whether a static made after the runtime was already
// gone by then.
constexpr const char *PROCESS_END_CHILD = "QUILLORY_PROCESS_END_CHILD";
constexpr int SAW_A_DESTROYED_STATIC = 3;

TEST(ProcessEndChild, LeavesAProbeRunning) {
    if (!std::getenv(PROCESS_END_CHILD)) GTEST_SKIP() << "runs under TestProcess.EndsBeforeItsStaticsGo";
    auto &runtime = platform::runtime::process_runtime();
    struct Witness {
        std::atomic<bool> gone{false};
        ~Witness() { gone = true; }
    };
    static Witness witness;  // made after the runtime, so destroyed before it
    const auto stopping = runtime.stop_token();
    EXPECT_EQ(run_blocking_probe("lingering", 0,
                                 [stopping] {
                                     while (!stopping.stop_requested() && !witness.gone)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     if (witness.gone) std::_Exit(SAW_A_DESTROYED_STATIC);
                                     return 1;
                                 },
                                 1ms),
              0);
}

TEST(TestProcess, EndsBeforeItsStaticsGo) {
    if (std::getenv(PROCESS_END_CHILD)) GTEST_SKIP() << "inside the child";
    const std::string command = std::string(PROCESS_END_CHILD) + "=1 '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=ProcessEndChild.* >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
