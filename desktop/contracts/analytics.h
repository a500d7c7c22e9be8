/*
 * Describes a usage report as an event with an optional screen and an optional outcome flag. Both
 * enumerations have fixed texts and the record has no free text or number member, so a report
 * carries nothing beyond these choices. The report's schema names the three members, and the
 * enumerations' schemas supply the texts of the event and the screen.
 */
#pragma once
// The usage-analytics reports the page may send (argument `input` of
// `capture_analytics`).

#include <optional>

#include "platform/json/record.h"

namespace quillory_contracts {

enum class AnalyticsEvent {
    screen_viewed,
    onboarding_completed,
    model_selection,
    dictionary_changed,
    history_corrected,
    update_available,
    update_install_started,
    update_installed,
    update_failed,
};

// A new event needs an enumerator above and a row here, since this table, not the enumerator's
// name, ties the event to its text.
inline auto json_schema(platform::json::Tag<AnalyticsEvent>) {
    return platform::json::enumeration<AnalyticsEvent>("AnalyticsEvent",
        {{AnalyticsEvent::screen_viewed, "screen_viewed"},
         {AnalyticsEvent::onboarding_completed, "onboarding_completed"},
         {AnalyticsEvent::model_selection, "model_selection"},
         {AnalyticsEvent::dictionary_changed, "dictionary_changed"},
         {AnalyticsEvent::history_corrected, "history_corrected"},
         {AnalyticsEvent::update_available, "update_available"},
         {AnalyticsEvent::update_install_started, "update_install_started"},
         {AnalyticsEvent::update_installed, "update_installed"},
         {AnalyticsEvent::update_failed, "update_failed"}});
}

enum class AnalyticsScreen { home, history, dictionary, shortcuts, settings };

inline auto json_schema(platform::json::Tag<AnalyticsScreen>) {
    return platform::json::enumeration<AnalyticsScreen>("AnalyticsScreen",
        {{AnalyticsScreen::home, "home"},
         {AnalyticsScreen::history, "history"},
         {AnalyticsScreen::dictionary, "dictionary"},
         {AnalyticsScreen::shortcuts, "shortcuts"},
         {AnalyticsScreen::settings, "settings"}});
}

// One report from the page; members it does not list are refused.
struct AnalyticsCapture {
    AnalyticsEvent event = AnalyticsEvent::screen_viewed;
    std::optional<AnalyticsScreen> screen;
    // Three states: absent, false and true. Testing the optional itself tells only whether an
    // outcome was given, so read the value inside for the result.
    std::optional<bool> succeeded;
    bool operator==(const AnalyticsCapture&) const = default;
};

inline auto json_schema(platform::json::Tag<AnalyticsCapture>) {
    using namespace platform::json;
    return strict_record<AnalyticsCapture>("AnalyticsCapture",
        field("event", &AnalyticsCapture::event),
        nullable("screen", &AnalyticsCapture::screen),
        nullable("succeeded", &AnalyticsCapture::succeeded));
}

}  // namespace quillory_contracts
