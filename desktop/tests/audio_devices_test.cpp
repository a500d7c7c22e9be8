// Which microphone is tried first, with which configuration, and the list
// the settings page shows. Scripted devices: the machine has no microphones.
#include "audio/capture.h"
#include "audio/fake_host.h"

#include <gtest/gtest.h>

namespace {

using namespace audio::capture;
using namespace audio::testing;

// Cases that are not about formats share this one, so only names, the default and the preference
// decide their outcome.
const StreamConfig MONO16{1, 16'000, SampleFormat::F32};

// Parallel vectors: entry i of both belongs to the same candidate. `sources` holds views, so the
// text behind them must outlive this object.
struct Names {
    std::vector<std::string> names;
    std::vector<std::string_view> sources;
};

// Keeps the candidates' order, so comparing whole vectors checks the order of trial as well as the
// content.
Names names_of(const InputDeviceCandidates &c) {
    Names out;
    for (auto &d : c.candidates) {
        out.names.push_back(d.name);
        out.sources.push_back(d.source);
    }
    return out;
}

// One call of the failure recorder: the mode, then the three counts in the order the recorder
// passes them.
struct FailureRecord {
    std::string mode;
    std::uint64_t enumerated = 0, no_config = 0, probe_error = 0;
};

// Routes failure reports into `failures` and collects log lines in `logs` for the length of one
// test. The table tests build a fresh FakeHost for each row but share these two, so a row must
// clear `failures` before counting, and a log check after the loop covers every row.
class AudioDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda holds `this`, so the recorder must be taken out again in TearDown, before the
        // fixture is destroyed; a later report would otherwise write into a dead object.
        audio::set_mic_enumeration_failure_recorder(
            [this](std::string_view mode, std::uint64_t e, std::uint64_t n, std::uint64_t p) {
                // The mode arrives as a view, so it is copied into a string that can outlast the
                // call.
                failures.push_back({std::string(mode), e, n, p});
            });
    }
    void TearDown() override { audio::set_mic_enumeration_failure_recorder(nullptr); }

    // The order of the add calls is the order in which the fake host lists its devices, which the
    // ordering tests rely on.
    std::shared_ptr<FakeDevice> add(std::shared_ptr<FakeDevice> device) {
        host.listed.push_back(device);
        return device;
    }

    FakeHost host;
    std::vector<FailureRecord> failures;
    LogCapture logs;
};

// Each row gives the listed devices, the default, the preference and the exclusion, and expects
// the exact order of candidates with the reason each was placed. A row's `names` and `sources`
// must have the same length.
TEST_F(AudioDevicesTest, CandidateOrderTable) {
    struct Case {
        const char *what;
        std::vector<std::string> listed;
        // An empty optional means that the host names no default, that nothing is preferred, or
        // that nothing is excluded.
        std::optional<std::string> default_name, preferred, excluded;
        std::vector<std::string> names;
        std::vector<std::string_view> sources;
    };
    // In the fragments row no default is named, so the one survivor counts as first available:
    // "CABLE Output (Virtual Audio Device)" and "Line In Jack" are dropped, while "Lineout" stays
    // although it begins much like the second. In the exclusion row B is both preferred and
    // excluded, so only A remains, and its source is the default, not a fallback label.
    const Case cases[] = {
        {"preferred, then default, then the rest",
         {"Built-in", "USB Mic", "Webcam"}, "Built-in", "USB Mic", std::nullopt,
         {"USB Mic", "Built-in", "Webcam"},
         {"preferred_input_device", "system_default_input_device", "first_available_input_device"}},
        {"preferred equal to the default is placed once",
         {"Webcam", "Built-in"}, "Built-in", "Built-in", std::nullopt,
         {"Built-in", "Webcam"}, {"preferred_input_device_default_match", "first_available_input_device"}},
        {"loopback left out unless preferred",
         {"Monitor of Built-in Audio Loopback", "Mic"}, "Mic", std::nullopt, std::nullopt,
         {"Mic"}, {"system_default_input_device"}},
        {"loopback used when preferred",
         {"Monitor of Built-in Audio Loopback", "Mic"}, "Mic", "Monitor of Built-in Audio Loopback", std::nullopt,
         {"Monitor of Built-in Audio Loopback", "Mic"}, {"preferred_input_device", "system_default_input_device"}},
        {"fragments match inside words and in any case",
         {"CABLE Output (Virtual Audio Device)", "Line In Jack", "Lineout"}, std::nullopt, std::nullopt, std::nullopt,
         {"Lineout"}, {"first_available_input_device"}},
        {"the excluded name is never placed, not even as preferred",
         {"A", "B"}, "A", "B", "B", {"A"}, {"system_default_input_device"}},
        {"a missing preferred device falls back",
         {"A", "B"}, "B", "Gone", std::nullopt, {"B", "A"},
         {"system_default_input_device", "first_available_input_device"}},
    };
    for (const auto &c : cases) {
        FakeHost h;
        h.default_input_name = c.default_name;
        for (auto &name : c.listed) h.listed.push_back(FakeDevice::input(name, MONO16));
        auto result = enumerate_input_device_candidates(h, c.preferred, c.excluded);
        // Stops before the dereference below; a row that yields no candidate belongs in the
        // failure table instead.
        ASSERT_TRUE(result.has_value()) << c.what;
        const auto got = names_of(*result);
        EXPECT_EQ(got.names, c.names) << c.what;
        EXPECT_EQ(got.sources, c.sources) << c.what;
    }
    // The log spans all rows, so this line may come from any row with a loopback device, while the
    // next check can only come from the row that prefers 'Gone'.
    EXPECT_FALSE(logs.matching("it looks like a loopback/virtual capture device, not a microphone.").empty());
    EXPECT_FALSE(logs.matching("Preferred input device 'Gone' is unavailable. Falling back").empty());
}

TEST_F(AudioDevicesTest, TwoDevicesFlaggedDefaultOnlyTheFirstIsPlaced) {
    // The host names its default "Dup"; two listed devices carry that name.
    host.default_input_name = "Dup";
    add(FakeDevice::input("Dup", MONO16));
    add(FakeDevice::input("Dup", MONO16));
    add(FakeDevice::input("Other", MONO16));
    auto result = enumerate_input_device_candidates(host, std::nullopt, std::nullopt);
    ASSERT_TRUE(result.has_value());
    // The second "Dup" is not added later as an ordinary device either: it drops out completely.
    EXPECT_EQ(names_of(*result).names, (std::vector<std::string>{"Dup", "Other"}));
    // The statistics count the devices seen, not those placed: three listed, two candidates.
    EXPECT_EQ(result->stats.enumerated, 3u);
}

// Supports input when listed; its formats cannot be read by the later probe.
struct ProbeFails final : FakeDevice {
    using FakeDevice::FakeDevice;
    // Never reset, so each enumeration needs a fresh device to get the one good answer.
    int calls = 0;
    // The first call returns a valid 16 kHz mono I16 range, so the device passes as an input;
    // every later call fails. This reaches the case where a device looks usable and then cannot be
    // probed.
    std::expected<std::vector<SupportedConfigRange>, HostError> supported_input_configs() override {
        if (++calls == 1) return std::vector<SupportedConfigRange>{{1, 16'000, 16'000, SampleFormat::I16}};
        return std::unexpected(HostError::backend("probe broke"));
    }
};

// Each row builds a host that yields no candidate and expects the same error kind, so only the
// recorded mode tells the causes apart.
TEST_F(AudioDevicesTest, FailureModesAreClassifiedAndReported) {
    struct Case {
        const char *what;
        std::function<void(FakeHost &)> build;
        std::string mode;
    };
    const Case cases[] = {
        {"nothing listed", [](FakeHost &) {}, "enum_empty"},
        {"all loopback",
         [](FakeHost &h) {
             // The format is a usable one, so the names alone must rule these two devices out.
             h.listed.push_back(FakeDevice::input("Stereo Mix", MONO16));
             h.listed.push_back(FakeDevice::input("Virtual Cable", MONO16));
         },
         "all_loopback_excluded"},
        {"formats unreadable", [](FakeHost &h) { h.listed.push_back(std::make_shared<ProbeFails>("Flaky")); },
         "probe_failed"},
    };
    for (const auto &c : cases) {
        // The recorder appends for the whole test; without this the check for exactly one report
        // would fail from the second row on.
        failures.clear();
        FakeHost h;
        c.build(h);
        auto result = enumerate_input_device_candidates(h, std::nullopt, std::nullopt);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().kind, AudioCaptureError::Kind::NoUsableMicrophone) << c.what;
        // Exactly one report per failed enumeration; the size is asserted first because the next
        // line reads element 0.
        ASSERT_EQ(failures.size(), 1u) << c.what;
        EXPECT_EQ(failures[0].mode, c.mode) << c.what;
    }
    EXPECT_FALSE(
        logs.matching("Skipping microphone 'Flaky' because its input formats could not be read: A backend-specific "
                      "error has occurred: probe broke")
            .empty());
}

TEST_F(AudioDevicesTest, AListingFailureIsAConfigEnumerationError) {
    host.list_error = HostError::backend("no sound server");
    auto result = enumerate_input_device_candidates(host, std::nullopt, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              "Failed to enumerate microphone configurations: A backend-specific error has occurred: no sound server");
    // A host that cannot list at all is returned as an error but not recorded, unlike an empty
    // list, which is reported as "enum_empty".
    EXPECT_TRUE(failures.empty());
    // The settings list wraps the same host error in its own wording, so both prefixes are fixed
    // here.
    EXPECT_EQ(list_input_devices(host).error(),
              "Failed to enumerate input devices: A backend-specific error has occurred: no sound server");
}

// Pairs the ranges a device offers with the configuration and label that must be chosen from them.
// The devices in the table have ranges only; the device default is tested after the loop.
TEST_F(AudioDevicesTest, ConfigurationChoiceTable) {
    struct Case {
        std::vector<SupportedConfigRange> ranges;
        StreamConfig expected;
        std::string_view label;
    };
    // Mono covering 16 kHz wins even when listed second: in the second row stereo F32 comes first,
    // yet mono I32 at 16,000 is taken. The end of a range counts as inside, so 8,000 to 16,000
    // also qualifies. With no such range, mono at another rate is used (44,100), and failing that
    // any range, at its upper rate: stereo 44,100 to 48,000 gives 48,000.
    const Case cases[] = {
        {{{2, 44'100, 48'000, SampleFormat::I16}}, {2, 48'000, SampleFormat::I16}, "supported_config_any_fallback"},
        {{{2, 8'000, 48'000, SampleFormat::F32}, {1, 8'000, 48'000, SampleFormat::I32}},
         {1, 16'000, SampleFormat::I32}, "supported_config_mono_target_rate"},
        {{{1, 44'100, 44'100, SampleFormat::F32}}, {1, 44'100, SampleFormat::F32}, "supported_config_mono_fallback"},
        {{{1, 44'100, 44'100, SampleFormat::U8}, {1, 8'000, 16'000, SampleFormat::I16}},
         {1, 16'000, SampleFormat::I16}, "supported_config_mono_target_rate"},
    };
    for (const auto &c : cases) {
        auto device = FakeDevice::with_ranges("d", c.ranges);
        auto chosen = choose_input_config(*device);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->config, c.expected);
        EXPECT_EQ(chosen->label, c.label);
    }
    // A device with a default configuration gets that one, even though it is stereo at 44.1 kHz.
    auto with_default = FakeDevice::input("d", {2, 44'100, SampleFormat::I16});
    EXPECT_EQ(choose_input_config(*with_default)->label, "default_input_config");
    // No ranges at all means no usable configuration, whereas the next case, where the query
    // itself fails, must pass on the host's error text.
    auto empty = FakeDevice::with_ranges("d", {});
    EXPECT_EQ(choose_input_config(*empty).error().kind, AudioCaptureError::Kind::NoUsableConfig);
    auto broken = FakeDevice::with_ranges("d", {});
    broken->ranges = std::unexpected(HostError::device_not_available());
    EXPECT_EQ(choose_input_config(*broken).error().text(),
              "Failed to enumerate microphone configurations: The requested device is no longer available. For "
              "example, it has been unplugged.");
}

// Covers the order, the filter for output-only devices and the JSON form of an entry.
TEST_F(AudioDevicesTest, InputListPutsTheDefaultFirstAndSortsTheRestCaselessly) {
    host.default_input_name = "default";
    add(FakeDevice::input("mic B", MONO16));
    add(FakeDevice::input("default", MONO16));
    add(FakeDevice::input("MIC C", MONO16));
    add(FakeDevice::input("Mic a", MONO16));
    add(FakeDevice::input("mic b", MONO16));  // equal lower-cased: keeps list order
    add(FakeDevice::with_ranges("Speakers", {}));  // output only
    auto list = list_input_devices(host);
    ASSERT_TRUE(list.has_value());
    // Lower-cased, the rest compare as "mic a", "mic b", "mic b", "mic c". A plain byte comparison
    // would put "MIC C" first, and the tie between "mic B" and "mic b" needs a stable sort to keep
    // the order of listing.
    const std::vector<AudioInputDevice> expected = {
        {"default", true}, {"Mic a", false}, {"mic B", false}, {"mic b", false}, {"MIC C", false}};
    EXPECT_EQ(*list, expected);
    // The dump is compared as text, so the order of the keys matters: name before is_default.
    EXPECT_EQ(to_json(list->front()).dump(), R"({"name":"default","is_default":true})");
}

TEST_F(AudioDevicesTest, DefaultIsListedEvenWithoutInputConfiguration) {
    host.default_input_name = "default";
    // Has no input ranges, just like "Speakers" in the test above, which is dropped; being the
    // default is what keeps this one in the list.
    add(FakeDevice::with_ranges("default", {}));
    add(FakeDevice::input("Z", MONO16));
    auto list = list_input_devices(host);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<AudioInputDevice>{{"default", true}, {"Z", false}}));
}

}  // namespace
