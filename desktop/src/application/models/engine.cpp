#include "application/models/engine.h"

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/util/text.h"

#include <array>
#include <chrono>
#include <mutex>

namespace application::models::engine {

namespace {

std::mutex seam_mutex;
std::function<void()> disposal_observer;
std::function<void(LocalModel)> before_build;

template <class F>
F seam(F &slot) {
    std::lock_guard lock(seam_mutex);
    return slot;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::steady_clock::now() - since;
    if (elapsed.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::string_view artifact_name(LocalModel model) {
    switch (model.kind()) {
        case LocalModel::Kind::ParakeetV3: return "parakeet-tdt-0.6b-v3-int8";
        case LocalModel::Kind::ParakeetUnified: return "parakeet-unified-en-0.6b-int8";
        case LocalModel::Kind::Nemotron: return "nemotron-speech-streaming-en-0.6b.q8_0.gguf";
        case LocalModel::Kind::Whisper: break;
    }
    switch (model.whisper_model()) {
        case transcription::models::WhisperModel::LargeV3Turbo: return "ggml-large-v3-turbo-q5_0.bin";
        case transcription::models::WhisperModel::DistilLargeV35: return "ggml-distil-large-v3.5.bin";
        case transcription::models::WhisperModel::LargeV3: break;
    }
    return "ggml-large-v3.bin";
}

std::expected<TranscriberKind, std::string> build(LocalModel model, const std::filesystem::path &path) {
    using transcription::parakeet::ParakeetTranscriber;
    using transcription::parakeet::ParakeetVariant;
    switch (model.kind()) {
        case LocalModel::Kind::ParakeetV3:
        case LocalModel::Kind::ParakeetUnified: {
            auto engine = ParakeetTranscriber::create(
                    path, model.kind() == LocalModel::Kind::ParakeetV3 ? ParakeetVariant::V3 : ParakeetVariant::Unified);
            if (!engine) return std::unexpected(engine.error());
            return TranscriberKind::local(std::move(*engine));
        }
        case LocalModel::Kind::Nemotron: {
            auto engine = transcription::nemotron::NemotronTranscriber::create(path);
            if (!engine) return std::unexpected(engine.error());
            return TranscriberKind::local(std::move(*engine));
        }
        case LocalModel::Kind::Whisper: break;
    }
    if (!platform::util::is_valid_utf8(path.native())) return std::unexpected(std::string(INVALID_MODEL_PATH));
    auto engine = transcription::whisper::WhisperTranscriber::create(path);
    if (!engine) return std::unexpected(engine.error());
    return TranscriberKind::local(std::move(*engine));
}

std::expected<Parcel, std::string> load_blocking(const ModelManager &manager, LocalModel model,
                                                 const std::function<void()> &on_verified) {
    const auto t0 = std::chrono::steady_clock::now();
    auto verified = manager.verify_for_load(model);
    if (!verified) return std::unexpected(verified.error());
    if (platform::log::enabled(platform::log::Level::info, LOG_TARGET))
        platform::log::info(LOG_TARGET, "Model verification finished: model={} elapsed_ms={}", model.config_name(),
                            elapsed_ms(t0));
    if (on_verified) on_verified();

    const auto t1 = std::chrono::steady_clock::now();
    if (auto hook = seam(before_build)) hook(model);
    auto engine = build(model, artifact_path(manager, model));
    if (!engine) return std::unexpected(engine.error());
    if (auto unchanged = manager.verify_load_unchanged(model, *verified); !unchanged) {
        // Never handed on: it dies here, on this blocking thread.
        std::optional<TranscriberKind> gone = std::move(*engine);
        destroy_on_this_thread(gone);
        return std::unexpected(unchanged.error());
    }
    if (platform::log::enabled(platform::log::Level::info, LOG_TARGET))
        platform::log::info(LOG_TARGET, "Model loading finished: model={} elapsed_ms={}", model.config_name(),
                            elapsed_ms(t1));
    return Parcel(std::move(*engine));
}

}  // namespace

void destroy_on_this_thread(std::optional<TranscriberKind> &engine) {
    if (!engine) return;
    if (auto observer = seam(disposal_observer)) observer();
    engine.reset();
}

std::filesystem::path artifact_path(const ModelManager &manager, LocalModel model) {
    return manager.models_dir() / artifact_name(model);
}

asio::awaitable<std::expected<Parcel, std::string>> spawn_local_transcriber(ModelManager manager, LocalModel model,
                                                                            std::function<void()> on_verified) {
    // Awaited as a named value: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto loading = platform::runtime::run_blocking(
            platform::runtime::process_runtime(),
            [manager = std::move(manager), model, on_verified = std::move(on_verified)] {
                return load_blocking(manager, model, on_verified);
            });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::string(LOAD_PANICKED) + loaded.error());
    co_return std::move(*loaded);
}

Resolution resolve_local_model(const ModelManager &manager, std::string_view stored) {
    Resolution resolution;
    if (auto saved = LocalModel::from_name(stored)) {
        auto verified = manager.verify_local(*saved);
        if (verified) return {saved, std::nullopt};
        if (manager.is_present_local(*saved)) resolution.saved_refusal = verified.error();
    }
    static constexpr std::array<LocalModel, 5> FALLBACK = {
            LocalModel::parakeet_v3(), LocalModel::parakeet_unified(),
            LocalModel::whisper(transcription::models::WhisperModel::LargeV3Turbo),
            LocalModel::whisper(transcription::models::WhisperModel::DistilLargeV35),
            LocalModel::whisper(transcription::models::WhisperModel::LargeV3)};
    for (LocalModel model : FALLBACK) {
        if (manager.verify_local(model)) {
            resolution.model = model;
            break;
        }
    }
    return resolution;
}

asio::awaitable<void> dispose(std::optional<TranscriberKind> engine) {
    if (!engine) co_return;
    auto parcel = Parcel(std::move(*engine));
    engine.reset();
    auto destroying = platform::runtime::run_blocking(platform::runtime::process_runtime(), [parcel] {
        auto taken = parcel.take();
        destroy_on_this_thread(taken);
    });
    (void)co_await std::move(destroying);
}

void dispose_detached(std::optional<TranscriberKind> engine) {
    if (!engine) return;
    auto parcel = Parcel(std::move(*engine));
    engine.reset();
    (void)platform::runtime::spawn_blocking(platform::runtime::process_runtime(), [parcel] {
        auto taken = parcel.take();
        destroy_on_this_thread(taken);
    });
}

namespace testing {

void set_disposal_observer(std::function<void()> observer) {
    std::lock_guard lock(seam_mutex);
    disposal_observer = std::move(observer);
}

void set_before_build(std::function<void(LocalModel)> hook) {
    std::lock_guard lock(seam_mutex);
    before_build = std::move(hook);
}

}  // namespace testing

}  // namespace application::models::engine
