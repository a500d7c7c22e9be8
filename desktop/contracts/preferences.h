/*
 * Carries the pill's settings to the page as one revisioned record. The two enumerations are
 * written as texts from their tables and the switches as booleans, under camelCase names. A
 * default snapshot has logo and text, is always shown and has its five switches off.
 */
#pragma once
// The recording pill's preferences as the page sees them.

#include <cstdint>

#include "platform/json/record.h"

namespace quillory_contracts {

// The page's pill style; the settings record keeps its own with the same
// three texts.
enum class PillStyle { logo_and_text, logo_only, logo_only_monochrome };

// The texts use hyphens where the enumerators use underscores, so logo_only is "logo-only"; the
// table, not the C++ name, fixes what the page sees.
inline auto json_schema(platform::json::Tag<PillStyle>) {
    return platform::json::enumeration<PillStyle>("PillStyle",
        {{PillStyle::logo_and_text, "logo-and-text"},
         {PillStyle::logo_only, "logo-only"},
         {PillStyle::logo_only_monochrome, "logo-only-monochrome"}});
}

// hidden: never shown; recording: shown while a dictation runs; always.
enum class WidgetVisibility { hidden, recording, always };

inline auto json_schema(platform::json::Tag<WidgetVisibility>) {
    return platform::json::enumeration<WidgetVisibility>("WidgetVisibility",
        {{WidgetVisibility::hidden, "hidden"},
         {WidgetVisibility::recording, "recording"},
         {WidgetVisibility::always, "always"}});
}

struct PreferencesSnapshot {
    std::uint64_t revision = 0;
    PillStyle pill_style = PillStyle::logo_and_text;
    WidgetVisibility widget_visibility = WidgetVisibility::always;
    bool widget_locked = false;
    bool follow_cursor = false;
    // A member of its own beside follow_cursor: the record does not tie the two, so follow_cursor
    // can be true while this is false.
    bool cursor_follow_supported = false;
    bool analytics_enabled = false;
    // The revision is compared too.
    bool operator==(const PreferencesSnapshot&) const = default;
};

inline auto json_schema(platform::json::Tag<PreferencesSnapshot>) {
    using namespace platform::json;
    return record<PreferencesSnapshot>("PreferencesSnapshot",
        field("revision", &PreferencesSnapshot::revision),
        field("pillStyle", &PreferencesSnapshot::pill_style),
        field("widgetVisibility", &PreferencesSnapshot::widget_visibility),
        field("widgetLocked", &PreferencesSnapshot::widget_locked),
        field("followCursor", &PreferencesSnapshot::follow_cursor),
        field("cursorFollowSupported", &PreferencesSnapshot::cursor_follow_supported),
        field("analyticsEnabled", &PreferencesSnapshot::analytics_enabled));
}

}  // namespace quillory_contracts
