#pragma once

// Turns a decoded transcript into the text a recognition result carries:
// profanity masking and inverse text normalisation (the CPU stage, on a
// small bounded worker pool), punctuation and capitalisation on the calling
// thread, then the spacing pass (punctuation requested) or the plain-text
// pass. Every recognizer owns exactly one.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asr/batching.h"
#include "asr/decoder/decoder.h"
#include "asr/postproc/pnc_model.h"
#include "asr/postproc/pnc_runner.h"
#include "asr/postproc/profanity.h"
#include "asr/recognition_records.h"
#include "runtime/ggml/backend.h"

namespace tessaro::asr::postproc {

struct PostprocConfig {
    std::string profanity_list_path;
    std::string itn_model_dir;
    std::string pnc_model_path;
    int32_t executor_threads = 2;
    int32_t executor_queue_capacity = 64;
};

// Closes up spaces before closing marks (". , ? ! ; : % ) ] } -") and after
// opening ones ("( [ { -"); other bytes are copied.
std::string spacing_pass(const std::string& text);
// Drops ". , ? ! ; : ( ) [ ] { }" and the double quote, lower-cases ASCII
// capitals and collapses runs of spaces; other bytes stay in place.
std::string plain_text_pass(const std::string& text);

class Postprocessor {
public:
    // The inverse text normalisation placeholder of this build: never
    // enabled, never changes text.
    class Itn {
    public:
        explicit Itn(const std::string& model_dir);
        bool enabled() const { return enabled_; }
        std::string normalize(const std::string& text, std::string* alignment) const;
        std::string alignment(const std::string& text) const;

    private:
        bool enabled_ = false;
        std::shared_ptr<void> impl_;
    };

    class ItnRegistry {
    public:
        void set_default(std::unique_ptr<Itn> itn) { default_ = std::move(itn); }
        void add_language(const std::string& code, const std::string& model_dir) { table_[code] = model_dir; }
        // Null when no normalisation applies to the language.
        const Itn* select(const std::string& language) const;

    private:
        std::unique_ptr<Itn> default_;
        std::map<std::string, std::string> table_;
        mutable std::mutex mutex_;
        mutable std::map<std::string, std::unique_ptr<Itn>> cache_;
    };

    // A bounded pool: at most `capacity` tasks wait; further callers block
    // until a worker takes one. A task that calls run on its own executor
    // from a worker runs inline instead of waiting for itself.
    class Executor {
    public:
        Executor(int threads, int capacity);
        // Workers finish every queued task first; callers still waiting for
        // room get "postprocessing executor is stopping".
        ~Executor();

        Executor(const Executor&) = delete;
        Executor& operator=(const Executor&) = delete;

        std::string run(std::function<std::string()> task, double* queue_wait_ms = nullptr);
        // Sets the stopping flag without joining (the destructor joins).
        void stop();
        // Tasks waiting for a worker.
        size_t queued();

    private:
        void work();

        static thread_local Executor* current_;
        size_t capacity_;
        std::mutex mutex_;
        std::condition_variable not_empty_;
        std::condition_variable not_full_;
        std::deque<std::function<void()>> queue_;
        std::vector<std::thread> workers_;
        bool stopping_ = false;
    };

    Postprocessor(const PostprocConfig& config, ggml_runtime::BackendManager* backend, bool model_emits_punctuation,
                  const BatchingConfig& batching);
    ~Postprocessor();

    Postprocessor(const Postprocessor&) = delete;
    Postprocessor& operator=(const Postprocessor&) = delete;

    // The finished text; `words` (may be null) get their texts masked and,
    // after a normalisation that changed the text, new times.
    std::string apply(const std::string& text, const AsrRequestOptions& options, std::vector<WordTiming>* words,
                      const std::string& language) const;
    std::string apply_cpu(const std::string& text, const AsrRequestOptions& options, std::vector<WordTiming>* words,
                          const std::string& language) const;
    BatchMetrics pnc_batch_metrics() const;

    bool has_pnc() const { return pnc_runner_ != nullptr; }
    const Profanity& profanity() const { return profanity_; }

private:
    Profanity profanity_;
    std::unique_ptr<ItnRegistry> itn_;
    std::unique_ptr<pnc::PncModel> pnc_model_;
    std::unique_ptr<pnc::PncRunner> pnc_runner_;
    std::unique_ptr<Executor> executor_;
};

}  // namespace tessaro::asr::postproc
