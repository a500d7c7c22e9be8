#include "application/models/book.h"

#include "application/models/error.h"

namespace application::models::book {

using quillory_contracts::ModelOperationState;
using quillory_contracts::ModelProgress;
using quillory_contracts::TranscriptionReadiness;

bool Intent::same_request(const Intent &other) const {
    if (value.index() != other.value.index()) return false;
    if (const auto *select = std::get_if<Select>(&value)) {
        const auto &mine = select->target.value;
        const auto &theirs = std::get<Select>(other.value).target.value;
        if (mine.index() != theirs.index()) return false;
        if (const auto *local = std::get_if<TranscriptionTarget::Local>(&mine))
            return local->model_id == std::get<TranscriptionTarget::Local>(theirs).model_id;
        return std::get<TranscriptionTarget::Cloud>(mine).language ==
               std::get<TranscriptionTarget::Cloud>(theirs).language;
    }
    if (const auto *download = std::get_if<Download>(&value))
        return download->model == std::get<Download>(other.value).model;
    return std::get<Delete>(value).model == std::get<Delete>(other.value).model;
}

TranscriptionTarget Intent::target() const {
    if (const auto *select = std::get_if<Select>(&value)) return select->target;
    if (const auto *download = std::get_if<Download>(&value)) return TranscriptionTarget::local(download->model);
    return TranscriptionTarget::local(std::get<Delete>(value).model);
}

BookEntry *Book::find(const std::string &id) {
    for (auto &entry : entries)
        if (entry.request_id == id) return &entry;
    return nullptr;
}

const BookEntry *Book::find(const std::string &id) const {
    for (const auto &entry : entries)
        if (entry.request_id == id) return &entry;
    return nullptr;
}

Admission Book::admit(std::string request_id, Intent intent) {
    // Before the busy test: a page that sends its request again, even while
    // another operation runs, is answered as the first time.
    if (const BookEntry *known = find(request_id)) {
        if (known->intent.same_request(intent)) return AlreadyAdmitted{};
        return error("REQUEST_ID_CONFLICT", "This request ID belongs to a different model operation.");
    }
    if (running)
        return error("MODEL_OPERATION_BUSY",
                     "A model operation is already running. Follow its progress before trying again.");

    ModelOperation operation;
    operation.id = request_id;
    operation.request_id = request_id;
    operation.target = intent.target();
    operation.state = ModelOperationState::running;
    operation.phase = ModelOperationPhase::verifying;

    if (entries.size() >= RING_CAPACITY) entries.pop_front();
    snapshot.operation = operation;
    entries.push_back(BookEntry{std::move(operation), std::move(intent), request_id});
    if (!snapshot.active_target) snapshot.readiness = TranscriptionReadiness::initializing;
    ++snapshot.revision;

    Control control;
    control.request_id = std::move(request_id);
    running = control;
    return Admitted{std::move(control)};
}

void Book::finish(const std::string &operation_id, std::optional<NativeError> error) {
    if (BookEntry *entry = find(operation_id)) {
        auto &operation = entry->operation;
        if (error && error->code == "MODEL_CANCELLED")
            operation.state = ModelOperationState::cancelled;
        else if (error)
            operation.state = ModelOperationState::failed;
        else
            operation.state = ModelOperationState::succeeded;
        operation.error = std::move(error);
        snapshot.operation = operation;
        ++snapshot.revision;
    }
    running.reset();
    if (snapshot.active_target)
        snapshot.readiness = TranscriptionReadiness::ready;
    else if (snapshot.operation && snapshot.operation->state == ModelOperationState::failed)
        snapshot.readiness = TranscriptionReadiness::failed;
    else
        snapshot.readiness = TranscriptionReadiness::unavailable;
}

void Book::update(const std::string &operation_id, const Change &change) {
    BookEntry *entry = find(operation_id);
    if (!entry) return;
    auto &operation = entry->operation;
    switch (change.kind) {
        case Change::Kind::Committing: operation.phase = ModelOperationPhase::committing; break;
        case Change::Kind::Loading: operation.phase = ModelOperationPhase::loading; break;
        case Change::Kind::Draining: operation.phase = ModelOperationPhase::draining; break;
        case Change::Kind::Progress: operation.progress = ModelProgress{change.downloaded, change.total}; break;
        case Change::Kind::Phase:
            operation.phase = change.phase;
            operation.progress.reset();
            break;
        case Change::Kind::Target: operation.target = *change.target; break;
    }
    snapshot.operation = operation;
    ++snapshot.revision;
}

std::optional<ModelOperation> Book::operation(const std::string &operation_id) const {
    const BookEntry *entry = find(operation_id);
    if (!entry) return std::nullopt;
    return entry->operation;
}

}  // namespace application::models::book
