// A scripted audio host for what no real device here can do on demand:
// error storms, devices that never call back, unreadable formats, exact
// chunk timing. The test thread plays the audio thread by calling
// deliver() on the device.
#pragma once

#include "audio/seams.h"
#include "platform/audio/host.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace audio::testing {

using namespace platform::audio;

// One class serves both directions: an input stream has only `input_` set and moves data when the
// test calls deliver(), while an output stream has only `output_` set and pulls from it on
// `pump_`. The counters and flags are atomic because the test thread reads or sets them while the
// pump runs.
class FakeStream final : public Stream {
public:
    FakeStream(InputDataCallback input, OutputDataCallback output, StreamErrorCallback error, StreamConfig config)
        : input_(std::move(input)), output_(std::move(output)), error_(std::move(error)), config_(config) {}
    // The order matters: the pump must see `stop_` and be joined before `on_close` runs, so the
    // frame counts handed over are final. Destroying a std::thread that is still joinable would
    // end the process.
    ~FakeStream() override {
        stop_ = true;
        if (pump_.joinable()) pump_.join();
        if (on_close) on_close(*this);
    }

    std::expected<void, HostError> play() override {
        playing_ = true;
        ++plays;
        // Output streams pull from their callback on a thread of their own,
        // as fast as it gets the processor. On a loaded machine that can be
        // slower than a real device: a player's give-up for a device that
        // stops pulling must go by the test's clock, not by real time.
        if (output_ && !pump_.joinable()) {
            // Started by the first play() only. After a pause, a later play() just sets `playing_`
            // again and the same thread resumes pulling.
            pump_ = std::thread([this] {
                const std::size_t frames = 480;
                // Sized in bytes for interleaved samples: 480 frames of 2-channel F32 take 480 * 2
                // * 4 = 3840. The buffer starts zeroed but is reused without clearing, so whatever
                // a callback leaves unwritten keeps the values of the previous pull.
                std::vector<std::byte> buffer(frames * config_.channels * sample_format_bytes(config_.format));
                while (!stop_) {
                    if (playing_) {
                        output_(OutputChunk{buffer.data(), frames * config_.channels, config_.format});
                        frames_pulled += frames;
                        // Sound is counted for F32 only; with any other format `nonzero_frames`
                        // stays 0 while `frames_pulled` still grows.
                        if (config_.format == SampleFormat::F32) {
                            const auto *v = reinterpret_cast<const float *>(buffer.data());
                            // Looks at the first channel of each frame: with 2 channels, frame 3
                            // is judged by v[6]. A sample of exactly zero inside a tone is not
                            // counted, so the total can be less than the tone's length.
                            for (std::size_t f = 0; f < frames; ++f)
                                if (v[f * config_.channels] != 0.0f) ++nonzero_frames;
                        }
                    }
                    std::this_thread::yield();
                }
            });
        }
        return {};
    }
    // Only lowers the flag and does not wait for the pump, so an output callback already under way
    // may still finish after this returns.
    std::expected<void, HostError> pause() override {
        playing_ = false;
        ++pauses;
        return {};
    }

    bool playing() const { return playing_; }
    // Runs the input callback on the calling thread, so its effects are there when this returns.
    // Chunks are dropped silently before play(), after pause() and on output streams.
    void deliver(const void *data, std::size_t samples) {
        if (playing_ && input_) input_(InputChunk{data, samples, config_.format});
    }
    // Reports the error on the calling thread whether or not the stream is playing, and leaves
    // `playing_` as it was.
    void fail(const HostError &error) { error_(error); }

    std::atomic<int> plays{0};
    std::atomic<int> pauses{0};
    std::atomic<std::uint64_t> frames_pulled{0};
    std::atomic<std::uint64_t> nonzero_frames{0};
    std::function<void(FakeStream &)> on_close;

private:
    InputDataCallback input_;
    OutputDataCallback output_;
    StreamErrorCallback error_;
    StreamConfig config_;
    std::atomic<bool> playing_{false};
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

class FakeDevice : public Device {
public:
    explicit FakeDevice(std::string name) : name_(std::move(name)) {}

    // Input device with only ranges (no default configuration).
    static std::shared_ptr<FakeDevice> with_ranges(std::string name, std::vector<SupportedConfigRange> ranges) {
        auto device = std::make_shared<FakeDevice>(std::move(name));
        device->ranges = std::move(ranges);
        return device;
    }
    // Input device whose default configuration is the given one.
    static std::shared_ptr<FakeDevice> input(std::string name, StreamConfig config) {
        // Giving the same rate as both ends makes a range of a single rate: a 48000 Hz config is
        // listed as 48000 to 48000.
        auto device = with_ranges(std::move(name), {{config.channels, config.sample_rate, config.sample_rate, config.format}});
        device->default_input = config;
        return device;
    }

    std::string name() const override { return name_; }
    std::expected<StreamConfig, HostError> default_input_config() override {
        if (default_input) return *default_input;
        return std::unexpected(HostError::invalid_argument());
    }
    std::expected<std::vector<SupportedConfigRange>, HostError> supported_input_configs() override { return ranges; }
    std::expected<StreamConfig, HostError> default_output_config() override {
        if (default_output) return *default_output;
        return std::unexpected(HostError::device_not_available());
    }
    std::expected<std::unique_ptr<Stream>, HostError> build_input_stream(const StreamConfig &config,
                                                                         InputDataCallback on_data,
                                                                         StreamErrorCallback on_error) override {
        // Stays set after use, so each build fails until the test resets it. Failed builds are not
        // recorded in `built_configs` or `output_builds`.
        if (build_error) return std::unexpected(*build_error);
        auto stream = std::make_unique<FakeStream>(std::move(on_data), nullptr, std::move(on_error), config);
        std::lock_guard lock(mutex_);
        last_stream = stream.get();
        built_configs.push_back(config);
        return stream;
    }
    std::expected<std::unique_ptr<Stream>, HostError> build_output_stream(const StreamConfig &config,
                                                                          OutputDataCallback on_data,
                                                                          StreamErrorCallback on_error) override {
        if (build_error) return std::unexpected(*build_error);
        auto stream = std::make_unique<FakeStream>(nullptr, std::move(on_data), std::move(on_error), config);
        // Captures the device by plain pointer, so the device must outlive the output streams it
        // built.
        stream->on_close = [this](FakeStream &closed) {
            std::lock_guard lock(mutex_);
            played_frames.push_back(closed.nonzero_frames);
        };
        std::lock_guard lock(mutex_);
        output_builds.push_back(std::chrono::steady_clock::now());
        built_configs.push_back(config);
        return stream;
    }

    std::size_t output_build_count() {
        std::lock_guard lock(mutex_);
        return output_builds.size();
    }
    // Frames with sound of each closed output stream: tells the chimes apart.
    std::vector<std::uint64_t> played() {
        std::lock_guard lock(mutex_);
        return played_frames;
    }

    std::optional<StreamConfig> default_input;
    std::optional<StreamConfig> default_output;
    // Starts as an empty list, which is a successful answer. Assign an unexpected HostError to
    // script a device whose formats cannot be read.
    std::expected<std::vector<SupportedConfigRange>, HostError> ranges;
    std::optional<HostError> build_error;
    // Not owned: the pointer is good only while the caller keeps the input stream it was given.
    // Output builds leave it unchanged.
    FakeStream *last_stream = nullptr;
    std::vector<StreamConfig> built_configs;
    std::vector<std::chrono::steady_clock::time_point> output_builds;
    std::vector<std::uint64_t> played_frames;

private:
    std::string name_;
    std::mutex mutex_;
};

class FakeHost final : public Host {
public:
    // `default_input` wins over the name, and with neither set there is no default device. The
    // named case makes a new device on each call, so nothing recorded on one carries over to the
    // next.
    std::shared_ptr<Device> default_input_device() override {
        if (default_input) return default_input;
        if (!default_input_name) return nullptr;
        return std::make_shared<FakeDevice>(*default_input_name);
    }
    std::shared_ptr<Device> default_output_device() override { return output; }
    std::expected<std::vector<std::shared_ptr<Device>>, HostError> devices() override {
        if (list_error) return std::unexpected(*list_error);
        // Copied element by element because a vector of FakeDevice pointers does not convert to a
        // vector of Device pointers.
        return std::vector<std::shared_ptr<Device>>(listed.begin(), listed.end());
    }

    std::optional<std::string> default_input_name;
    // The default input device itself, configurations and all; without it
    // the default is a bare device named `default_input_name`.
    std::shared_ptr<FakeDevice> default_input;
    std::vector<std::shared_ptr<FakeDevice>> listed;
    std::shared_ptr<FakeDevice> output;
    std::optional<HostError> list_error;
};

// Collects the events the audio modules send to the page.
class RecordingApp final : public AppHandle {
public:
    bool emit(std::string_view event, const nlohmann::ordered_json &payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
        return true;
    }
    std::optional<bool> recording_sound_enabled() override { return sound_enabled; }

    // Returns copies in the order they were emitted, so the result can be examined without the
    // lock while other threads go on emitting.
    std::vector<nlohmann::ordered_json> payloads(std::string_view event) {
        std::lock_guard lock(mutex);
        std::vector<nlohmann::ordered_json> out;
        for (auto &[name, payload] : events)
            if (name == event) out.push_back(payload);
        return out;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    // Empty until the test sets it, which is passed on as no answer, distinct from false.
    std::optional<bool> sound_enabled;
};

// Collects log records of the audio modules for the test's lifetime.
class LogCapture {
public:
    // Holds its own strings, since the views given to the sink need not outlive the call.
    struct Record {
        std::string target;
        log::Level level;
        std::string message;
    };
    LogCapture() {
        log::set_sink([this](std::string_view target, log::Level level, std::string_view message) {
            std::lock_guard lock(mutex_);
            records_.push_back({std::string(target), level, std::string(message)});
        });
    }
    // The sink holds `this`, so it is removed before the records are destroyed. It is cleared
    // outright, not put back to an earlier one, so captures should not be nested.
    ~LogCapture() { log::set_sink(nullptr); }

    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<Record> matching(std::string_view fragment) {
        std::vector<Record> out;
        // records() takes the lock and returns a copy; holding `mutex_` here as well would lock it
        // twice on one thread.
        for (auto &r : records())
            if (r.message.find(fragment) != std::string::npos) out.push_back(r);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace audio::testing
