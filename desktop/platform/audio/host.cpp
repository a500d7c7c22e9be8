/*
 * Describes sample formats and host errors as text, gives sample sizes, and reduces a device's
 * supported ranges to one stream configuration. The functions keep no state between calls, so
 * results depend only on the arguments.
 */
#include "platform/audio/host.h"

#include <array>

namespace platform::audio {

std::string_view sample_format_name(SampleFormat format) {
    // Indexed by the enumerator's value, so the order must match SampleFormat: F32 is 8 and finds
    // the ninth name. Nothing checks the index.
    static constexpr std::array<std::string_view, 10> names = {"I8",  "I16", "I32", "I64", "U8",
                                                               "U16", "U32", "U64", "F32", "F64"};
    return names[static_cast<std::size_t>(format)];
}

std::size_t sample_format_bytes(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
    }
    // Reached only by a value outside the enumeration, since the cases cover all ten formats.
    return 4;
}

std::string HostError::text() const {
    switch (kind) {
    case Kind::DeviceNotAvailable:
        return "The requested device is no longer available. For example, it has been unplugged.";
    case Kind::InvalidArgument:
        return "Invalid argument passed to the backend. For example, this happens when trying to read "
               "capture capabilities when the device does not support it.";
    case Kind::BackendSpecific: break;
    }
    return "A backend-specific error has occurred: " + description;
}

std::optional<StreamConfig> pick_default_config(const std::vector<SupportedConfigRange> &ranges) {
    // Float first, then the integer formats a sound server handles natively.
    static constexpr std::array<SampleFormat, 10> preference = {
        SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::U16, SampleFormat::U8,
        SampleFormat::I8,  SampleFormat::F64, SampleFormat::U32, SampleFormat::I64, SampleFormat::U64};
    // Format outranks channel count: a mono F32 range wins over a stereo I16 one.
    for (const SampleFormat format : preference) {
        const SupportedConfigRange *best = nullptr;
        for (const auto &range : ranges) {
            if (range.format != format || range.channels == 0) continue;
            // The first range of this format stays unless a later stereo one replaces a non-stereo
            // one; among stereo ranges the first wins, whatever its rates.
            if (best == nullptr || (range.channels == 2 && best->channels != 2)) best = &range;
        }
        if (best == nullptr) continue;
        // 8000–96000 gives 48000, 8000–44100 gives 44100, and 88200–192000 holds neither, so
        // 192000 stays.
        std::uint32_t rate = best->max_sample_rate;
        for (const std::uint32_t wanted : {48000u, 44100u}) {
            if (best->min_sample_rate <= wanted && wanted <= best->max_sample_rate) {
                rate = wanted;
                break;
            }
        }
        return StreamConfig{best->channels, rate, format};
    }
    return std::nullopt;
}

}  // namespace platform::audio
