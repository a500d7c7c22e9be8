// The audio host: what the program needs of an audio stream library.
// Devices, their default and supported configurations, and input and
// output streams whose callbacks run on the host's own audio thread.
// The ALSA host is the real one; tests inject their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio {

// In the order of the library's enumeration; the names are those of log texts.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

inline constexpr SampleFormat ALL_SAMPLE_FORMATS[] = {
    SampleFormat::I8,  SampleFormat::I16, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
    SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64};

std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    friend bool operator==(const StreamConfig &, const StreamConfig &) = default;
};

struct SupportedConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    friend bool operator==(const SupportedConfigRange &, const SupportedConfigRange &) = default;
};

struct HostError {
    enum class Kind { DeviceNotAvailable, InvalidArgument, BackendSpecific };
    Kind kind = Kind::BackendSpecific;
    std::string description;  // only for BackendSpecific

    static HostError device_not_available() { return {Kind::DeviceNotAvailable, {}}; }
    static HostError invalid_argument() { return {Kind::InvalidArgument, {}}; }
    static HostError backend(std::string description) { return {Kind::BackendSpecific, std::move(description)}; }

    // The text users and logs see.
    std::string text() const;
};

// A chunk of interleaved samples in the stream's format; `samples` counts
// samples, not frames.
struct InputChunk {
    const void *data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
};

struct OutputChunk {
    void *data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
};

using InputDataCallback = std::function<void(const InputChunk &)>;
using OutputDataCallback = std::function<void(const OutputChunk &)>;
using StreamErrorCallback = std::function<void(const HostError &)>;

// An open stream. It is built paused; dropping it closes it and returns
// only once no callback is running any more.
class Stream {
public:
    virtual ~Stream() = default;
    virtual std::expected<void, HostError> play() = 0;
    virtual std::expected<void, HostError> pause() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual std::string name() const = 0;

    virtual std::expected<StreamConfig, HostError> default_input_config() = 0;
    virtual std::expected<std::vector<SupportedConfigRange>, HostError> supported_input_configs() = 0;
    virtual std::expected<StreamConfig, HostError> default_output_config() = 0;

    virtual std::expected<std::unique_ptr<Stream>, HostError> build_input_stream(
        const StreamConfig &config, InputDataCallback on_data, StreamErrorCallback on_error) = 0;
    virtual std::expected<std::unique_ptr<Stream>, HostError> build_output_stream(
        const StreamConfig &config, OutputDataCallback on_data, StreamErrorCallback on_error) = 0;
};

class Host {
public:
    virtual ~Host() = default;
    virtual std::shared_ptr<Device> default_input_device() = 0;
    virtual std::shared_ptr<Device> default_output_device() = 0;
    virtual std::expected<std::vector<std::shared_ptr<Device>>, HostError> devices() = 0;
};

// The process's ALSA host.
std::shared_ptr<Host> alsa_host();

// Picks the configuration a device offers by default out of its supported
// ranges: the best format, two channels when possible, 48 kHz or 44.1 kHz
// when the range holds them, else the highest rate.
std::optional<StreamConfig> pick_default_config(const std::vector<SupportedConfigRange> &ranges);

}  // namespace platform::audio
