// Engine construction for the model selection: a chosen local model becomes
// a loaded engine on the blocking pool (verify, build, check that nothing
// changed meanwhile), the model a start-up restore activates, and the one
// way every engine leaves the program.
//
// Engines leave through `dispose`: it runs the destruction on the blocking
// pool, never on an async runtime thread, because releasing a model of a
// few gigabytes takes long enough to stall every task sharing that thread.
#pragma once

#include "transcription/mod.h"
#include "transcription/models.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace application::models::engine {

using transcription::LocalTranscriber;
using transcription::TranscriberKind;
using transcription::models::LocalModel;
using transcription::models::ModelManager;

inline constexpr std::string_view LOG_TARGET = "quillory_desktop_lib::application::models::engine";
inline constexpr std::string_view LOAD_PANICKED = "Model load task panicked: ";
inline constexpr std::string_view INVALID_MODEL_PATH = "Invalid model path";

// An engine on its way between tasks. A finished task's handle keeps a copy
// of its value, and a copy of an engine shares its model: the engine
// therefore travels in a box the receiver empties, so the copies left in
// finished tasks hold nothing and the engine dies where `dispose` puts it.
class Parcel {
public:
    Parcel() = default;
    explicit Parcel(TranscriberKind engine) : box_(std::make_shared<std::optional<TranscriberKind>>(std::move(engine))) {}
    std::optional<TranscriberKind> take() const {
        if (!box_) return std::nullopt;
        auto engine = std::move(*box_);
        box_->reset();
        return engine;
    }

private:
    std::shared_ptr<std::optional<TranscriberKind>> box_;
};

// The artifact of a model (file or bundle folder) inside the models folder.
std::filesystem::path artifact_path(const ModelManager &manager, LocalModel model);

// Verifies, runs `on_verified`, builds the engine and checks the files did
// not change while it loaded; all of it on the blocking pool.
asio::awaitable<std::expected<Parcel, std::string>> spawn_local_transcriber(ModelManager manager, LocalModel model,
                                                                            std::function<void()> on_verified);

// The model a start-up restore activates, and why the saved one was
// passed over when its files are all there and still did not verify (a
// SHA-256 mismatch, a file that changed while it was read): the user can
// do something about that one, as selecting the model fetches its files
// again. Files that are missing are no refusal: the model is just not
// downloaded.
struct Resolution {
    std::optional<LocalModel> model;
    std::optional<std::string> saved_refusal;
};

// The saved model when it verifies, else the first of the fallback order
// that does (never the streaming model); no model when none verifies.
// Blocking.
Resolution resolve_local_model(const ModelManager &manager, std::string_view stored);

// Destroys the engine on the blocking pool and waits for it to be gone.
asio::awaitable<void> dispose(std::optional<TranscriberKind> engine);
// The same without waiting (a destructor cannot wait).
void dispose_detached(std::optional<TranscriberKind> engine);
// For code already on the blocking pool.
void destroy_on_this_thread(std::optional<TranscriberKind> &engine);

// Seams for tests; the shipped program sets none of them.
namespace testing {
// Runs on the thread that is about to destroy an engine.
void set_disposal_observer(std::function<void()> observer);
// Runs on the load's blocking thread right before the engine is built; it
// may throw (a panicking constructor), wait, or change the model's files.
void set_before_build(std::function<void(LocalModel)> hook);
}  // namespace testing

}  // namespace application::models::engine
