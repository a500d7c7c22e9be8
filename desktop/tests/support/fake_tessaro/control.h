// A stand-in for libtessaro_asr_c, the streaming engine's C interface, for
// the tests of the program's binding to it. The real library runs the
// engine; this fake exports the same 27 `tessaro_asr_` entry points with
// the same record layouts, but scripted: the tests say what create, stream
// opening, push, next and finish answer and which results come out, and read
// back a log of every call, with copies of the records it was handed.
//
// The fake itself (libtessaro_asr_c.so.1, placed under a temporary resource
// root) is loaded and closed only by the binding; its script and log live in
// this separate library, which the test links, so they outlive every load of
// the fake and show whether and how often it was closed.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_tessaro {

// Byte layouts of the records, as the C interface pins them (offsets from
// the start of each record). Read here by offset, never through the
// program's own declarations, so a layout mistake in the binding shows.
namespace layout {
inline constexpr std::size_t CONFIG_SIZE = 80;
inline constexpr std::size_t CONFIG_BACKEND = 8, CONFIG_MODEL = 16, CONFIG_STREAMING = 24, CONFIG_DECODER = 32,
                             CONFIG_VAD = 40, CONFIG_ENDPOINTING = 48, CONFIG_POSTPROCESSING = 56,
                             CONFIG_DIARIZATION = 64, CONFIG_BATCHING = 72;
inline constexpr std::size_t BACKEND_SIZE = 16, BACKEND_DEVICE_INDEX = 8;
inline constexpr std::size_t MODEL_SIZE = 24, MODEL_PATH = 8, MODEL_NAME = 16;
inline constexpr std::size_t STREAMING_SIZE = 24, STREAMING_CHUNK = 8, STREAMING_LEFT_PADDING = 12,
                             STREAMING_RIGHT_PADDING = 16, STREAMING_RIGHT_CONTEXT = 20;
inline constexpr std::size_t ENDPOINTING_SIZE = 16, ENDPOINTING_ENABLED = 8, ENDPOINTING_VAD_BASED = 9,
                             ENDPOINTING_SILENCE_MS = 12;
inline constexpr std::size_t OPTIONS_SIZE = 72, OPTIONS_LANGUAGE = 16, OPTIONS_BYTE_24 = 24, OPTIONS_PUNCTUATION = 26,
                             OPTIONS_CONTEXTS = 40, OPTIONS_CONTEXT_COUNT = 48, OPTIONS_MAX_ALTERNATIVES = 56;
inline constexpr std::size_t CONTEXT_SIZE = 32, CONTEXT_PHRASES = 8, CONTEXT_PHRASE_COUNT = 16, CONTEXT_BOOST = 24;
}  // namespace layout

// One result the fake hands out.
struct ScriptedResult {
    bool is_final = true;
    std::optional<std::string> transcript = std::string();  // none: the accessor answers null
    std::size_t alternatives = 1;
};

struct Script {
    int create_status = 0;
    bool create_returns_null = false;
    int open_status = 0;
    bool open_returns_null = false;
    int push_status = 0;
    int next_status = 0;
    int finish_status = 0;
    // Results ready as soon as a stream opens.
    std::vector<ScriptedResult> at_open;
    // Results ready after the n-th push of samples (the front list is taken by each
    // push that has one); with none scripted, `final_per_push` makes every
    // push ready one final result "chunk<n>".
    std::deque<std::vector<ScriptedResult>> after_push;
    bool final_per_push = false;
    std::vector<ScriptedResult> at_finish;
    // While set, a push waits inside the library until it is cleared.
    bool hold_pushes = false;
};

// The records create received, copied byte for byte.
struct ReceivedConfig {
    std::array<unsigned char, layout::CONFIG_SIZE> config{};
    std::optional<std::array<unsigned char, layout::BACKEND_SIZE>> backend;
    std::optional<std::array<unsigned char, layout::MODEL_SIZE>> model;
    std::optional<std::string> model_path;
    bool model_name_null = false;
    std::optional<std::array<unsigned char, layout::STREAMING_SIZE>> streaming;
    std::optional<std::array<unsigned char, layout::ENDPOINTING_SIZE>> endpointing;
};

struct ReceivedContext {
    std::uint64_t struct_size = 0;
    std::vector<std::string> phrases;
    float boost = 0;
};

struct ReceivedOptions {
    std::array<unsigned char, layout::OPTIONS_SIZE> bytes{};
    std::vector<ReceivedContext> contexts;
};

struct Log {
    int loads = 0;    // the fake's constructor ran
    int unloads = 0;  // its destructor ran: the last handle was closed
    int creates = 0;
    int recognizers_made = 0;
    int destroys = 0;
    int destroys_of_unknown = 0;  // a handle destroyed twice or never made
    int streams_opened = 0;
    int streams_closed = 0;
    int pushes = 0;
    std::vector<std::size_t> push_sizes;
    std::vector<float> samples;  // every pushed sample, in order
    std::vector<int> sample_rates;
    int finishes = 0;
    int results_made = 0;
    int results_destroyed = 0;
    std::vector<ReceivedConfig> configs;
    std::vector<ReceivedOptions> options;
};

class Control {
public:
    // Replaces the script and clears the log (the load count stays).
    void reset(Script script = {});
    void edit(const std::function<void(Script &)> &change);
    Log log();
    // Waits until `ready(log)` holds; false after `limit` of real time (the
    // caller's assertion then fails instead of the test hanging).
    bool wait_for(const std::function<bool(const Log &)> &ready, int limit_ms = 20'000);

    // The fake's side.
    std::mutex mutex;
    std::condition_variable changed;
    Script script;
    Log entries;
};

Control &control();

}  // namespace fake_tessaro
