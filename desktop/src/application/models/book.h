// The bookkeeping of model operations: the snapshot the page sees, a ring of
// the most recent operations and the one that runs. It decides whether a
// request is admitted, is a harmless re-submission or is refused, and
// records phases, progress and endings. No I/O and no events: it lives
// inside the selection service's mutex, which emits after each change.
#pragma once

#include "contracts/transcription.h"
#include "platform/runtime/sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace application::models::book {

using quillory_contracts::ModelOperation;
using quillory_contracts::ModelOperationPhase;
using quillory_contracts::NativeError;
using quillory_contracts::TranscriptionSnapshot;
using quillory_contracts::TranscriptionTarget;

inline constexpr std::size_t RING_CAPACITY = 64;

// What a request asks for.
struct Intent {
    struct Select {
        TranscriptionTarget target;
    };
    struct Download {
        std::string model;  // configuration name
    };
    struct Delete {
        std::string model;  // configuration name
    };
    std::variant<Select, Download, Delete> value;

    static Intent select(TranscriptionTarget target) { return {Select{std::move(target)}}; }
    static Intent download(std::string model) { return {Download{std::move(model)}}; }
    static Intent remove(std::string model) { return {Delete{std::move(model)}}; }

    // Same kind and same subject (for a cloud selection: the same language,
    // an absent one equal only to an absent one).
    bool same_request(const Intent &other) const;
    // The target an operation of this intent records.
    TranscriptionTarget target() const;
};

// The running operation's handle: copies share the cancel flag, and every
// wait of the operation wakes the moment it is set.
struct Control {
    std::string request_id;
    platform::runtime::CancelFlag cancel;

    bool cancelled() const { return cancel.is_cancelled(); }
};

struct BookEntry {
    ModelOperation operation;
    Intent intent;
    std::string request_id;
};

// The changes the service applies to an entry.
struct Change {
    enum class Kind { Committing, Loading, Draining, Progress, Phase, Target };
    Kind kind;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    ModelOperationPhase phase = ModelOperationPhase::verifying;
    std::optional<TranscriptionTarget> target;

    static Change committing() { return {Kind::Committing}; }
    static Change loading() { return {Kind::Loading}; }
    static Change draining() { return {Kind::Draining}; }
    static Change progress(std::uint64_t downloaded, std::uint64_t total) {
        return {Kind::Progress, downloaded, total};
    }
    static Change to_phase(ModelOperationPhase phase) { return {Kind::Phase, 0, 0, phase}; }
    static Change to_target(TranscriptionTarget target) { return {Kind::Target, 0, 0, {}, std::move(target)}; }
};

struct Admitted {
    Control control;
};
struct AlreadyAdmitted {};
using Admission = std::variant<Admitted, AlreadyAdmitted, NativeError>;

class Book {
public:
    explicit Book(TranscriptionSnapshot snapshot) : snapshot(std::move(snapshot)) {}

    Admission admit(std::string request_id, Intent intent);
    void finish(const std::string &operation_id, std::optional<NativeError> error);
    void update(const std::string &operation_id, const Change &change);
    std::optional<ModelOperation> operation(const std::string &operation_id) const;

    bool running_is(const std::string &request_id) const { return running && running->request_id == request_id; }

    TranscriptionSnapshot snapshot;
    std::deque<BookEntry> entries;
    std::optional<Control> running;

private:
    BookEntry *find(const std::string &id);
    const BookEntry *find(const std::string &id) const;
};

}  // namespace application::models::book
