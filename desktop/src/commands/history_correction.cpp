#include "commands/history_correction.h"

#include <chrono>
#include <vector>

#include "commands/recording.h"
#include "commands/settings_app.h"
#include "platform/global_shortcut/global_shortcuts.h"
#include "platform/global_shortcut/shortcut.h"
#include "platform/log/log.h"
#include "platform/shell/record_arg.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "storage/config_state.h"
#include "storage/history.h"
#include "utils/hotkey.h"
#include "vocabulary/mod.h"

namespace commands::history_correction {
namespace {

using platform::global_shortcut::GlobalShortcuts;
using platform::global_shortcut::Shortcut;
using platform::shell::Json;
using quillory_contracts::HistoryCorrectionRequest;
using quillory_contracts::RememberCorrection;
using quillory_contracts::TranscriptionRecord;
using quillory_contracts::VocabularyEvidence;
using quillory_contracts::VocabularyMutation;
using quillory_contracts::VocabularyMutationRequest;
using quillory_contracts::VocabularyRule;

constexpr std::string_view TARGET = "quillory_desktop_lib::commands::history_correction";

constexpr std::string_view INVALID_IDENTITY = "Invalid history identity";
constexpr std::string_view COULD_NOT_OPEN = "Could not open correction";
constexpr std::size_t MAX_ID_BYTES = 128;
constexpr std::size_t MAX_SHORTCUT_BYTES = 100;
constexpr std::size_t CASE_SENSITIVE_MAX_CHARS = 3;
constexpr std::string_view LOCAL_LIBRARY = "local";

template <class T>
Json reply(const T &value) {
    return platform::json::to_page_value(value);
}

void emit(const Invocation &call, std::string_view event, const Json &payload) {
    if (call.shell) (void)call.shell->emit(event, payload);
}

std::string now_text() { return platform::util::rfc3339_utc(std::chrono::system_clock::now()); }

VocabularyRule remembered_rule(std::string_view operation_id, const RememberCorrection &remember,
                               const TranscriptionRecord &record) {
    VocabularyRule rule;
    rule.id = std::string(operation_id);
    rule.name = remember.source;
    rule.original = remember.source;
    rule.replacement = remember.replacement;
    if (record.dictionary_context) rule.scope.language = record.dictionary_context->language;
    rule.match_mode = quillory_contracts::VocabularyMatchMode::normalized_phrase;
    rule.case_sensitive = remembered_rule_is_case_sensitive(remember.source);
    rule.protect_structured_text = true;
    rule.enabled = true;
    rule.provenance = "explicit-correction";
    // The record's time, not now: repeating the correction must build the
    // same mutation, which the dictionary then recognises by its id.
    rule.created_at = record.timestamp;
    rule.updated_at = record.timestamp;
    return rule;
}

Json optional_text(const std::optional<std::string> &text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

bool remembered_rule_is_case_sensitive(std::string_view source) {
    std::size_t characters = 0;
    bool upper = false;
    for (std::size_t pos = 0; pos < source.size(); ++characters) {
        const char32_t c = platform::unicode::decode_next(source, pos);
        upper = upper || platform::unicode::is_uppercase(c);
    }
    return characters <= CASE_SENSITIVE_MAX_CHARS && upper;
}

std::expected<void, std::string> remember_correction(std::string_view operation_id, std::string_view expected_text,
                                                     const std::optional<RememberCorrection> &remember,
                                                     const TranscriptionRecord &record) {
    if (!remember) return {};
    auto repository = vocabulary::v2_repository();
    if (!repository) return std::unexpected(repository.error());
    vocabulary::VocabularyV2Repository &library = **repository;
    const std::string library_id = record.dictionary_library.value_or(std::string(LOCAL_LIBRARY));
    if (library_id != library.library_id()) return std::unexpected(std::string(OTHER_LIBRARY));
    const std::string observed_at = now_text();

    auto snapshot = library.snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    VocabularyMutationRequest request;
    request.operation_id = std::string(operation_id);
    request.expected_revision = snapshot->revision;
    request.expected_library_id = library_id;
    request.mutation.value = VocabularyMutation::UpsertRule{remembered_rule(operation_id, *remember, record)};
    if (auto applied = library.mutate(std::move(request)); !applied) return std::unexpected(applied.error());

    const auto start = storage::history::utf16_byte_offset(expected_text, remember->source_start);
    if (!start) return std::unexpected(std::string(INVALID_SPAN));
    const std::size_t end = *start + remember->source.size();
    auto sentence = vocabulary::v2::bounded_evidence_excerpt(expected_text, *start, end);
    if (!sentence) return std::unexpected(sentence.error());

    VocabularyEvidence evidence;
    evidence.history_id = record.id;
    evidence.sentence = std::move(*sentence);
    evidence.original = remember->source;
    evidence.replacement = remember->replacement;
    evidence.source_start = *start;
    evidence.source_end = end;
    evidence.model = record.model;
    evidence.context = record.dictionary_context.value_or(quillory_contracts::VocabularyContext{});
    evidence.explicit_correction = true;
    evidence.observed_at = observed_at;
    return library.record_correction(std::move(evidence));
}

CommandResult history_record(Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "id");
    if (!id) return std::unexpected(id.error());
    if (id->empty() || id->size() > MAX_ID_BYTES) return platform::shell::failure(std::string(INVALID_IDENTITY));
    auto repository = storage::history::HistoryRepository::app();
    if (!repository) return platform::shell::failure(std::move(repository.error()));
    auto record = repository->record(*id);
    if (!record) return platform::shell::failure(std::move(record.error()));
    return reply(*record);
}

CommandResult history_correct(Invocation &call) {
    auto request = platform::shell::record_arg<HistoryCorrectionRequest>(call, "request");
    if (!request) return std::unexpected(request.error());
    auto repository = storage::history::HistoryRepository::app();
    if (!repository) return platform::shell::failure(std::move(repository.error()));
    const HistoryCorrectionRequest &asked = *request;
    auto corrected = repository->correct(asked, [&asked](const TranscriptionRecord &record) {
        return remember_correction(asked.operation_id, asked.expected_text, asked.remember, record);
    });
    if (!corrected) return platform::shell::failure(std::move(corrected.error()));

    emit(call, "transcription-recorded", nullptr);
    if (auto library = vocabulary::v2_repository())
        if (auto snapshot = (*library)->snapshot()) emit(call, "vocabulary-changed", Json{{"revision", snapshot->revision}});
    return reply(*corrected);
}

std::expected<void, std::string> correct_last_dictation(platform::shell::Shell &app) {
    platform::shell::Window *dashboard = app.window("dashboard");
    if (!dashboard) return std::unexpected(std::string(NO_DASHBOARD));
    // The window calls cannot fail here; the page needs the dashboard in
    // front before it opens the correction.
    dashboard->show();
    dashboard->focus();
    if (!app.emit("correct-last-dictation", nullptr)) return std::unexpected(std::string(COULD_NOT_OPEN));
    return {};
}

CommandResult correct_last_dictation(Invocation &call) {
    if (!call.shell) return platform::shell::failure(std::string(NO_DASHBOARD));
    return platform::shell::answer(correct_last_dictation(*call.shell));
}

CommandResult get_correction_shortcut(Invocation &call) {
    auto config = settings::config_of(call);
    if (!config) return std::unexpected(config.error());
    return optional_text((*config)->snapshot().config.hotkeys.correct_last_dictation);
}

CommandResult set_correction_shortcut(Invocation &call) {
    auto argument = platform::shell::optional_arg<std::string>(call, "shortcut");
    if (!argument) return std::unexpected(argument.error());
    auto config = settings::config_of(call);
    if (!config) return std::unexpected(config.error());
    // Held to the end: no take starts and no other shortcut change runs
    // while the registration and the setting change together.
    auto lease = commands::recording::RECORDING_SESSIONS.reserve_shortcut_update();
    if (!lease) return platform::shell::failure(lease.error());

    const std::optional<std::string> previous = (*config)->snapshot().config.hotkeys.correct_last_dictation;
    std::optional<std::string> requested;
    if (*argument && !platform::unicode::trim_white_space(**argument).empty()) {
        auto normalized = utils::hotkey::normalize_activate_hotkey(**argument);
        if (!normalized) return platform::shell::failure(std::move(normalized.error()));
        requested = std::move(*normalized);
    }
    if (!requested && !previous) return Json(nullptr);
    if (requested && previous && *requested == *previous) return Json(*previous);

    auto shortcuts = call.shell ? call.shell->states().find<GlobalShortcuts>() : nullptr;
    const std::optional<Shortcut> old_shortcut = utils::hotkey::stored_shortcut(previous);
    std::optional<Shortcut> registered;
    bool same_keys = false;
    if (requested) {
        if (requested->size() > MAX_SHORTCUT_BYTES || requested->find('+') == std::string::npos)
            return platform::shell::failure(std::string(NEEDS_MODIFIER));
        auto parsed = platform::global_shortcut::parse(*requested);
        if (!parsed) return platform::shell::failure(std::string(INVALID_SHORTCUT));
        const auto hotkeys = (*config)->snapshot().config.hotkeys;
        if (utils::hotkey::activate_shortcut(hotkeys.activate) == *parsed ||
            utils::hotkey::stored_shortcut(hotkeys.push_to_talk) == *parsed ||
            utils::hotkey::stored_shortcut(hotkeys.toggle_recording) == *parsed)
            return platform::shell::failure(std::string(ALREADY_ASSIGNED));
        // The stored shortcut under another spelling is already registered;
        // registering it again would fail, and unregistering the old one
        // afterwards would leave none.
        same_keys = old_shortcut == *parsed;
        if (!same_keys) {
            if (!shortcuts || !shortcuts->register_shortcut(*parsed)) {
                return platform::shell::failure(std::string(UNAVAILABLE));
            }
            registered = *parsed;
        }
    }

    auto saved = (*config)->update([&requested](storage::config::Config &c) -> std::expected<void, std::string> {
        c.hotkeys.correct_last_dictation = requested;
        return {};
    });
    if (!saved) {
        if (registered) (void)shortcuts->unregister(*registered);
        return platform::shell::failure(std::move(saved.error()));
    }
    if (old_shortcut && !same_keys && shortcuts) (void)shortcuts->unregister(*old_shortcut);
    platform::log::info(TARGET, "Correction shortcut set: {}", requested ? *requested : std::string("none"));
    return optional_text(requested);
}

}  // namespace commands::history_correction
