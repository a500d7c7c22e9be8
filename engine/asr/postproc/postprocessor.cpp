/*
 * Runs a transcript through masking and normalisation on a worker, then punctuation on the
 * caller's thread, then one of two final text passes. The caller blocks in the executor until its
 * task is done, which is what lets the task hold references to the caller's arguments and write
 * into its word list. The executor's queue and stopping flag are shared under one mutex, with one
 * condition for workers and one for callers waiting for room. The normaliser is looked up per
 * request by language.
 */
#include "asr/postproc/postprocessor.h"

#include "asr/thread_name.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "asr/postproc/word_timing_realign.h"
#include "runtime/ggml/diagnostics.h"

namespace tessaro::asr::postproc {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

// Bytes of multi-byte UTF-8 characters are refused at once, so the passes below can work byte by
// byte without splitting a character.
bool ascii_in(unsigned char c, const char* set) {
    if (c >= 0x80) return false;
    for (const char* p = set; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) == c) return true;
    return false;
}

}  // namespace

std::string spacing_pass(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The hyphen is in both sets, so it closes up on both sides: "a - b" becomes "a-b". Spaces
        // before a mark are taken back out of the output, those after an opening one are skipped
        // in the input.
        if (ascii_in(c, ".,?!;:%)]}-"))
            while (!out.empty() && out.back() == ' ') out.pop_back();
        out.push_back(static_cast<char>(c));
        if (ascii_in(c, "([{-"))
            while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    return out;
}

std::string plain_text_pass(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool space_pending = false;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            // A space is held back until a kept character follows, which drops leading and
            // trailing spaces. A removed mark leaves the pending space alone, so "Hi , you" gives
            // "hi you" with one space.
            space_pending = !out.empty();
            continue;
        }
        if (ascii_in(c, ".,?!;:()[]{}\"")) continue;
        if (space_pending) out.push_back(' ');
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : ch);
        space_pending = false;
    }
    return out;
}

// ---- ITN placeholder ----

Postprocessor::Itn::Itn(const std::string& model_dir) {
    if (!model_dir.empty())
        std::fprintf(stderr,
                     "[itn] WARNING: --itn-model-dir set (%s) but this build has no ITN support (configure with "
                     "-DTESSARO_WITH_NORM=ON). ITN disabled.\n",
                     model_dir.c_str());
}

std::string Postprocessor::Itn::normalize(const std::string& text, std::string* alignment) const {
    if (alignment != nullptr) alignment->clear();
    return text;
}

std::string Postprocessor::Itn::alignment(const std::string&) const { return {}; }

// A default normaliser wins over any language entry. Otherwise the tag is stripped of whitespace,
// lower-cased and given hyphens, so "en_US" looks up "en-us"; table keys are stored as passed and
// must already have that form.
const Postprocessor::Itn* Postprocessor::ItnRegistry::select(const std::string& language) const {
    if (default_ || table_.empty()) return default_.get();
    std::string code;
    for (const char ch : language) {
        if (ch == ' ' || (ch >= '\t' && ch <= '\r')) continue;
        code.push_back(ch == '_' ? '-' : (ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch));
    }
    auto entry = table_.end();
    // For "auto" the order is "en-us", "en", then the sole entry if the table has just one. With
    // several entries and no English the result is null.
    if (code == "auto") {
        entry = table_.find("en-us");
        if (entry == table_.end()) entry = table_.find("en");
        if (entry == table_.end() && table_.size() == 1) entry = table_.begin();
    } else if (!code.empty()) {
        entry = table_.find(code);
        // A regional tag falls back to its part before the first hyphen: "de-at" tries "de-at",
        // then "de".
        if (entry == table_.end() && code.find('-') != std::string::npos) entry = table_.find(code.substr(0, code.find('-')));
    }
    if (entry == table_.end()) return nullptr;
    // The cache is keyed by model directory, so languages naming the same one share an instance.
    // Entries are never erased and sit behind unique_ptr, so the returned pointer stays valid
    // after the lock is released and while other entries are added.
    std::lock_guard lock(mutex_);
    auto& cached = cache_[entry->second];
    if (!cached) cached = std::make_unique<Itn>(entry->second);
    return cached.get();
}

// ---- Executor ----

thread_local Postprocessor::Executor* Postprocessor::Executor::current_ = nullptr;

// Zero or negative settings still give one worker and one queue slot. The threads start in the
// body, when the mutex, conditions, queue and flag they use are already initialised.
Postprocessor::Executor::Executor(int threads, int capacity)
    : capacity_(static_cast<size_t>(std::max(capacity, 1))) {
    const int n = std::max(threads, 1);
    workers_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        workers_.emplace_back([this] {
            name_this_thread("tessaro-post");
            work();
        });
}

Postprocessor::Executor::~Executor() {
    stop();
    for (auto& w : workers_) w.join();
}

void Postprocessor::Executor::stop() {
    {
        // The flag changes under the mutex so that no thread can test it, miss the change and then
        // sleep through the notification. Both conditions are woken, as workers and blocked
        // callers must see it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
}

size_t Postprocessor::Executor::queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void Postprocessor::Executor::work() {
    current_ = this;
    for (;;) {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, and nothing left to finish
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        // The task runs without the lock, so other workers can take tasks and callers can queue
        // more meanwhile. One slot became free, hence a single caller is woken.
        lock.unlock();
        not_full_.notify_one();
        task();
    }
    current_ = nullptr;
}

std::string Postprocessor::Executor::run(std::function<std::string()> task, double* queue_wait_ms) {
    // A nested call on a worker must not queue: with one worker it would wait for a task that
    // nobody is left to run. On this path queue_wait_ms is not written.
    if (current_ == this) return task();
    const auto enqueued = Clock::now();
    // std::function needs a copyable callable and packaged_task can only be moved, hence the
    // shared_ptr. The clock started before the wait for room, so the reported time covers blocking
    // on a full queue as well as waiting in it.
    auto packaged = std::make_shared<std::packaged_task<std::string()>>([task = std::move(task), queue_wait_ms, enqueued] {
        if (queue_wait_ms != nullptr) *queue_wait_ms = ms_between(enqueued, Clock::now());
        return task();
    });
    std::future<std::string> result = packaged->get_future();
    {
        std::unique_lock lock(mutex_);
        if (stopping_) throw std::runtime_error("postprocessing executor is stopping");
        // The size is tested again after every wake-up, since another caller may have taken the
        // slot first. Stopping is checked again too, so that nothing is queued once it is set.
        while (queue_.size() >= capacity_) {
            not_full_.wait(lock);
            if (stopping_) throw std::runtime_error("postprocessing executor is stopping");
        }
        queue_.emplace_back([packaged] { (*packaged)(); });
    }
    not_empty_.notify_one();
    // Blocks until the worker has finished; an exception thrown by the task is rethrown here in
    // the caller.
    return result.get();
}

// ---- Postprocessor ----

Postprocessor::Postprocessor(const PostprocConfig& config, ggml_runtime::BackendManager* backend,
                             bool model_emits_punctuation, const BatchingConfig& batching)
    : profanity_(config.profanity_list_path), itn_(std::make_unique<ItnRegistry>()) {
    if (!config.itn_model_dir.empty()) itn_->set_default(std::make_unique<Itn>(config.itn_model_dir));
    if (!config.pnc_model_path.empty()) {
        if (model_emits_punctuation) {
            std::fprintf(stderr,
                         "[pnc] WARNING: model emits its own punctuation/capitalization; ignoring --pnc-model (the PnC "
                         "BERT targets plain-text CTC models; stacking it here would double/garble punctuation).\n");
        } else if (backend == nullptr) {
            std::fprintf(stderr, "[pnc] WARNING: --pnc-model set but no backend; PnC disabled.\n");
        } else {
            // The runner is built from the loaded model's config and points to that model, so the
            // model has to come first.
            pnc_model_ = std::make_unique<pnc::PncModel>(*backend, config.pnc_model_path, batching);
            pnc_runner_ = std::make_unique<pnc::PncRunner>(*pnc_model_);
        }
    }
    executor_ = std::make_unique<Executor>(config.executor_threads, config.executor_queue_capacity);
}

// Members are destroyed in reverse order of declaration. The executor goes first and joins its
// workers while the profanity list and registry used by their tasks still exist; the runner then
// goes before its model.
Postprocessor::~Postprocessor() = default;

std::string Postprocessor::apply(const std::string& text, const AsrRequestOptions& options,
                                 std::vector<WordTiming>* words, const std::string& language) const {
    const bool timing = ggml_runtime::diagnostics::timing();
    const auto t0 = Clock::now();
    double queue_wait = 0;
    std::string out =
        executor_->run([&] { return apply_cpu(text, options, words, language); }, &queue_wait);
    const auto t1 = Clock::now();
    // Runs outside the executor, so a request waiting for its model batch does not hold up a
    // worker.
    if (pnc_runner_ && options.enable_automatic_punctuation) out = pnc_runner_->postprocess(out);
    const auto t2 = Clock::now();
    out = options.enable_automatic_punctuation ? spacing_pass(out) : plain_text_pass(out);
    if (timing)
        std::fprintf(stderr, "[timing] postproc-dispatch queue=%.2f pnc=%.2f total=%.2f ms\n", queue_wait,
                     ms_between(t1, t2), ms_between(t0, Clock::now()));
    return out;
}

std::string Postprocessor::apply_cpu(const std::string& text, const AsrRequestOptions& options,
                                     std::vector<WordTiming>* words, const std::string& language) const {
    std::string out = text;
    const bool timing = ggml_runtime::diagnostics::timing();
    const auto t0 = Clock::now();
    if (options.profanity_filter && !profanity_.empty()) {
        out = profanity_.mask(out);
        // The word texts are masked one by one to agree with the masked transcript; their times
        // stay as they are.
        if (words != nullptr)
            for (WordTiming& w : *words) w.text = profanity_.mask(w.text);
    }
    const auto t1 = Clock::now();
    const Itn* itn = itn_->select(language);
    if (itn != nullptr && itn->enabled() && !options.verbatim) {
        const bool with_words = words != nullptr && !words->empty();
        std::string alignment;
        // The alignment is requested only when there are words to retime. It is applied before the
        // move below, because the comparison needs the text from before normalisation.
        std::string normalized = itn->normalize(out, with_words ? &alignment : nullptr);
        if (with_words && normalized != out) update_word_timings(*words, alignment);
        out = std::move(normalized);
    }
    const auto t2 = Clock::now();
    if (timing)
        std::fprintf(stderr, "[timing] postproc-cpu chars=%zu profanity=%.2f itn=%.2f ms\n", out.size(),
                     ms_between(t0, t1), ms_between(t1, t2));
    return out;
}

BatchMetrics Postprocessor::pnc_batch_metrics() const { return pnc_model_ ? pnc_model_->batch_metrics() : BatchMetrics{}; }

}  // namespace tessaro::asr::postproc
