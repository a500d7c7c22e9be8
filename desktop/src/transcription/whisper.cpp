#include "transcription/whisper.h"

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/unicode/text.h"
#include "transcription/hints.h"
#include "transcription/mod_cleanup.h"

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace transcription::whisper {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::transcription::whisper";
constexpr std::string_view ENGINE_TARGET = "whisper_cpp";
constexpr std::size_t DTW_MEMORY = 128u * 1024 * 1024;

// whisper.cpp and its ggml write to stderr unless told otherwise; their
// lines go to our log at debug level instead.
void route_engine_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(
            [](ggml_log_level, const char *text, void *) {
                std::string_view line = text ? text : "";
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
                if (!line.empty()) platform::log::debug(ENGINE_TARGET, "{}", line);
            },
            nullptr);
    });
}

// The samples' duration in seconds as a plain decimal: "2" for 32,000
// samples, "1.5" for 24,000, "0.0000625" for one; never a trailing zero or
// an exponent. A 16 kHz count has at most seven decimals.
std::string seconds_text(std::size_t samples) {
    std::string text = fmt::format("{:.7f}", static_cast<double>(samples) / 16000.0);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

WhisperContext::~WhisperContext() {
    if (context_) whisper_free(context_);
}

std::optional<std::string> language_for_model(const std::filesystem::path &model) {
    const std::string name = model.filename().string();
    if (name.find(".en") != std::string::npos || name == "ggml-distil-large-v3.5.bin") return "en";
    return std::nullopt;
}

whisper_context_params context_params() {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_mem_size = DTW_MEMORY;
    return params;
}

whisper_full_params full_params(const char *language, bool translate, const char *initial_prompt, int n_threads) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = n_threads;
    params.language = language;
    params.translate = translate;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.no_context = true;
    params.no_timestamps = true;
    params.single_segment = false;
    params.token_timestamps = false;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.6f;
    if (initial_prompt != nullptr && *initial_prompt != '\0') params.initial_prompt = initial_prompt;
    return params;
}

int physical_core_count() {
    // The cores this process may run on (a container or `taskset` may allow
    // fewer than the machine has), counted once per core: the kernel lists
    // the hardware threads each core runs.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool have_mask = sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
    std::set<std::string> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (have_mask && !CPU_ISSET(cpu, &allowed)) continue;
        std::ifstream siblings(fmt::format("/sys/devices/system/cpu/cpu{}/topology/thread_siblings_list", cpu));
        if (!siblings) {
            if (!have_mask) break;
            continue;
        }
        std::string list;
        std::getline(siblings, list);
        cores.insert(list);
    }
    if (!cores.empty()) return static_cast<int>(cores.size());
    if (have_mask && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// Runnable tasks on the whole machine this instant, the caller included:
// the numerator of the fourth field of /proc/loadavg; -1 when unreadable.
int runnable_tasks() {
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    int running = -1;
    char slash = 0;
    if (!(file >> one >> five >> fifteen >> running >> slash) || slash != '/') return -1;
    return running;
}

// whisper.cpp runs every graph of a take on the threads it is given, and they
// meet at a barrier after each operation: on a machine busier than its
// processors, threads beyond the free ones wait there for each other and the
// take stalls. A take gets the cores that are free when it starts, at least
// one.
int threads_for_take() {
    const int cores = physical_core_count();
    const int runnable = runnable_tasks();
    if (runnable < 1) return cores;
    return std::clamp(cores - (runnable - 1), 1, cores);
}

}  // namespace

std::expected<WhisperTranscriber, std::string> WhisperTranscriber::create(const std::filesystem::path &model) {
    platform::log::info(TARGET, "Loading Whisper model from: {}", model.string());
    std::error_code error;
    [[maybe_unused]] const auto status = std::filesystem::status(model, error);
    if (error) return std::unexpected("Model file not found: " + model.string());
    route_engine_log();
    whisper_context *context = whisper_init_from_file_with_params(model.c_str(), context_params());
    if (context == nullptr) {
        return std::unexpected("Failed to load Whisper model: whisper.cpp could not read a model from " +
                               model.string());
    }
    std::optional<std::string> language = language_for_model(model);
    platform::log::info(TARGET, "Whisper model loaded successfully");
    return WhisperTranscriber(std::make_shared<WhisperContext>(context), std::move(language));
}

std::expected<std::string, std::string> WhisperTranscriber::transcribe_inner(const SharedContext &context,
                                                                             const std::optional<std::string> &language,
                                                                             bool translate,
                                                                             std::span<const float> samples,
                                                                             std::span<const std::string> hints) {
    if (samples.empty()) return std::string();
    platform::log::info(TARGET, "Transcribing {} samples ({}s of audio)", samples.size(), seconds_text(samples.size()));
    // whisper.cpp reads C strings: a NUL inside would silently cut them.
    if (language && language->find('\0') != std::string::npos) return std::unexpected(std::string("Language contains null byte"));
    const std::string prompt = hints::whisper_prompt(hints);
    if (prompt.find('\0') != std::string::npos) return std::unexpected(std::string("Initial prompt contains null byte"));

    auto guard = context->lock().lock();
    if (guard.poisoned()) {
        return std::unexpected(std::string("Failed to lock context: poisoned lock: another task failed inside"));
    }
    whisper_state *state = whisper_init_state(context->get());
    if (state == nullptr) {
        return std::unexpected(std::string("Failed to create whisper state: whisper.cpp could not allocate a state"));
    }
    const std::unique_ptr<whisper_state, void (*)(whisper_state *)> owned_state(state, whisper_free_state);

    const int threads = threads_for_take();
    platform::log::info(TARGET, "Whisper inference using {} threads", threads);
    const whisper_full_params params =
        full_params(language ? language->c_str() : nullptr, translate, prompt.empty() ? nullptr : prompt.c_str(), threads);
    if (const int code = whisper_full_with_state(context->get(), state, params, samples.data(),
                                                 static_cast<int>(samples.size()));
        code != 0) {
        return std::unexpected(fmt::format("Transcription failed: whisper.cpp returned error code {}", code));
    }
    std::string text;
    const int segments = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < segments; ++i) {
        if (const char *segment = whisper_full_get_segment_text_from_state(state, i)) text += segment;
    }
    std::string cleaned = clean_transcript(text);
    platform::log::debug(TARGET, "Transcription result: {} chars", platform::unicode::scalar_count(cleaned));
    return cleaned;
}

namespace {

// The Whisper job: owns its copy of the engine, the samples and the hints,
// and frees them before it reports, so the last reference to a model
// replaced meanwhile goes with the job.
auto whisper_job(WhisperTranscriber engine, std::vector<float> samples, std::vector<std::string> hints) {
    return [engine = std::optional<WhisperTranscriber>(std::move(engine)), samples = std::move(samples),
            hints = std::move(hints)]() mutable {
        auto result = engine->transcribe(samples, hints);
        engine.reset();
        std::vector<float>().swap(samples);
        std::vector<std::string>().swap(hints);
        return result;
    };
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> WhisperTranscriber::transcribe_with_vocabulary(
    std::vector<float> samples, std::vector<std::string> hints) const {
    // Named before the await: g++ 12 relocates a temporary of an awaited
    // call byte for byte, which corrupts the texts the job holds.
    auto job = whisper_job(*this, std::move(samples), std::move(hints));
    auto finished = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), std::move(job));
    if (!finished) co_return std::unexpected(std::string("Whisper worker failed"));
    co_return std::move(*finished);
}

asio::awaitable<std::expected<std::string, std::string>> WhisperTranscriber::transcribe_blocking(
    std::vector<float> samples) const {
    auto job = whisper_job(*this, std::move(samples), {});
    auto finished = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), std::move(job));
    if (!finished) co_return std::unexpected("Whisper blocking task panicked: " + finished.error());
    co_return std::move(*finished);
}

}  // namespace transcription::whisper
