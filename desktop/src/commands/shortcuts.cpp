/*
 * Reads, checks, stores and arms the push-to-talk and toggle-recording shortcuts. A change takes
 * the shortcut-update lease, brings the key text into its stored form, and runs the rules inside
 * ConfigState::update, against the very settings it is about to change. Only after the update
 * succeeded does the key listener hear of the new key. The rules return before the field is
 * assigned, so a refused shortcut leaves the old one in place. The display commands ask the key
 * layer and not the settings.
 */
#include "commands/shortcuts.h"

#include "commands/hotkey_listener.h"
#include "commands/recording.h"
#include "commands/settings_internal.h"
#include "injection/linux.h"
#include "platform/global_shortcut/shortcut.h"
#include "platform/log/log.h"
#include "platform/shell/shell.h"
#include "platform/util/text.h"
#include "storage/config_state.h"
#include "utils/hotkey.h"
#include "utils/push_to_talk.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace commands::settings {
namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using storage::config::Config;

using detail::TARGET;

// The capitalized labels open an error sentence and the lower-case ones stand inside it, as in
// "Push-to-talk conflicts with toggle recording."
constexpr std::string_view PUSH_TO_TALK_LABEL = "Push-to-talk";
constexpr std::string_view TOGGLE_LABEL = "Toggle recording";
constexpr std::string_view PUSH_TO_TALK_OTHER_LABEL = "push-to-talk";
constexpr std::string_view TOGGLE_OTHER_LABEL = "toggle recording";

// Two key lists overlap when both have keys and one holds every key of the
// other (both lists are sorted).
bool overlap(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    // An empty list is included in every list, so without this test an unset shortcut would
    // overlap with everything.
    if (a.empty() || b.empty()) return false;
    return std::ranges::includes(a, b) || std::ranges::includes(b, a);
}

// The rest is joined to the label as it is, so it has to bring its own leading space.
std::unexpected<std::string> fail(std::string_view label, std::string_view rest) {
    return std::unexpected(std::string(label) + std::string(rest));
}

// The argument as the log shows it: Some("text") or None.
std::string debug_form(const std::optional<std::string> &value) {
    return value ? "Some(" + platform::util::debug_quoted(*value) + ")" : "None";
}

Json optional_json(const std::optional<std::string> &value) { return value ? Json(*value) : Json(nullptr); }

// True on Wayland only; any other answer of the detection, X11 among them, refuses a lone
// number-pad key.
bool single_keypad_keys_allowed() {
    // On X11 a lone number-pad key would also type into the focused app.
    return injection::linux::detect_display_server() == injection::linux::DisplayServer::wayland;
}

using Reservation = commands::recording::ShortcutUpdateLease;

std::expected<Reservation, std::string> reserve() {
    return commands::recording::RECORDING_SESSIONS.reserve_shortcut_update();
}

// The toggle-recording change shared by the setter and its reset.
CommandResult change_toggle_recording_key(Invocation &call, const std::optional<std::string> &key,
                                          storage::ConfigState &config) {
    // The lease is a local, so it is held until this function returns and covers the listener
    // calls as well as the store.
    auto lease = reserve();
    if (!lease) return platform::shell::failure(lease.error());
    platform::log::info(TARGET, "Set toggle-recording key command called: {}", debug_form(key));
    const auto stored = normalize_shortcut_for_storage(key);
    const bool keypad = single_keypad_keys_allowed();
    // Filled inside the update, so the listener gets the push-to-talk key that stood beside the
    // new toggle key when it was checked.
    std::optional<std::string> push_to_talk;
    auto updated = config.update([&](Config &c) -> std::expected<void, std::string> {
        if (auto ok = validate_shortcut_conflicts_without_activate(TOGGLE_LABEL, stored, PUSH_TO_TALK_OTHER_LABEL,
                                                                   c.hotkeys.push_to_talk);
            !ok)
            return ok;
        // The false refuses a toggle made of modifiers alone: "Control+Alt" may be push-to-talk
        // but not the toggle.
        if (auto ok = validate_recording_shortcut_policy(TOGGLE_LABEL, stored, false, keypad); !ok) return ok;
        if (auto ok = validate_correction_conflict(TOGGLE_LABEL, stored, c.hotkeys.correct_last_dictation); !ok)
            return ok;
        c.hotkeys.toggle_recording = stored;
        push_to_talk = c.hotkeys.push_to_talk;
        return {};
    });
    if (!updated) return platform::shell::failure(updated.error());

    // Both keys are handed over before the listener resumes, so it does not wake up with the old
    // pair.
    utils::push_to_talk::set_toggle_configured_key(stored);
    utils::push_to_talk::set_configured_key(push_to_talk);
    utils::push_to_talk::resume_listener();
    // With neither shortcut left there is nothing to listen for, so the listener stops and the
    // page gets null. A cleared toggle with push-to-talk still set goes on to the start below.
    if (!stored && !utils::push_to_talk::get_configured_key()) {
        utils::push_to_talk::stop_listener();
        return nullptr;
    }
    // The settings already hold the new key here, so a failed start reports an error without
    // taking the change back.
    if (auto started = start_real_shortcut_listener(call.shell); !started) return platform::shell::failure(started.error());
    return optional_json(stored);
}

}  // namespace

// ---- Rules ---------------------------------------------------------------------

bool is_modifier_key(std::string_view key) {
    return key == "Control" || key == "Alt" || key == "Shift" || key == "Meta" || key == "Function";
}

// Repeats are looked for after the names are normalized, so two spellings of one key count as one.
// "Control+Alt+Control" is stored as "Control+Alt". A part the key layer does not know is dropped
// and does not fail the whole shortcut.
std::optional<std::string> normalize_shortcut_for_storage(const std::optional<std::string> &shortcut) {
    if (!shortcut) return std::nullopt;
    std::vector<std::string> keys;
    for (const std::string_view part : platform::global_shortcut::shortcut_parts(*shortcut)) {
        auto key = utils::push_to_talk::normalize_config_key_name(part);
        if (key && std::ranges::find(keys, *key) == keys.end()) keys.push_back(std::move(*key));
    }
    if (keys.empty()) return std::nullopt;
    std::string joined;
    // The separator is chosen while joined is still empty for the first key, so no "+" leads the
    // text.
    for (const auto &key : keys) joined += (joined.empty() ? "" : "+") + key;
    return joined;
}

// Decides by the kind and number of keys, and the first matching case wins. No keys pass, because
// that means an unset shortcut. "Control+Alt" passes only when allow_modifier_only is set,
// "Control" with a letter passes, two letters fail, and a single key passes only as a side mouse
// button or, when allowed, a number-pad key.
Validation validate_recording_shortcut_policy(std::string_view label, const std::optional<std::string> &shortcut,
                                              bool allow_modifier_only, bool allow_single_keypad_key) {
    const auto keys = utils::push_to_talk::build_combo_vec(shortcut);
    if (keys.empty()) return {};
    const bool any_modifier = std::ranges::any_of(keys, [](const auto &k) { return is_modifier_key(k); });
    const bool all_modifiers = std::ranges::all_of(keys, [](const auto &k) { return is_modifier_key(k); });
    // This has to come before the size test: "Control+Alt" has two keys and a modifier, so the
    // next case would accept it even where modifiers alone are not allowed.
    if (all_modifiers) {
        if (allow_modifier_only) return {};
        return fail(label, " must include a non-modifier key.");
    }
    if (keys.size() >= 2) {
        if (any_modifier) return {};
        return fail(label, " must include at least one modifier key.");
    }
    // Exactly one key is left here, and it is not a modifier: the cases above have returned for
    // everything else.
    const std::string &key = keys.front();
    if (key == "Mouse4" || key == "Mouse5") return {};
    if (utils::push_to_talk::is_keypad_key(key)) {
        if (allow_single_keypad_key) return {};
        return fail(label, " needs a modifier with a number-pad key here, or the key would also type into the focused app.");
    }
    return fail(label, " must include at least one modifier key.");
}

// Checks the activate shortcut first, so its error is the one reported when both conflict. The
// activate text is required here, while the other shortcut may be unset.
Validation validate_shortcut_conflicts(std::string_view label, const std::optional<std::string> &shortcut,
                                       std::string_view activate_shortcut, std::string_view other_label,
                                       const std::optional<std::string> &other_shortcut) {
    if (!shortcut) return {};
    const auto keys = utils::push_to_talk::build_combo_vec(shortcut);
    if (overlap(keys, utils::push_to_talk::build_combo_vec(std::string(activate_shortcut))))
        return fail(label, " conflicts with the global activate shortcut.");
    return validate_shortcut_conflicts_without_activate(label, shortcut, other_label, other_shortcut);
}

// One shortcut inside the other is already a conflict, not just an equal one: "Control+Alt"
// clashes with "Control+Alt" plus a letter, because pressing the longer one also holds down the
// shorter. The order of the two does not matter.
Validation validate_shortcut_conflicts_without_activate(std::string_view label,
                                                        const std::optional<std::string> &shortcut,
                                                        std::string_view other_label,
                                                        const std::optional<std::string> &other_shortcut) {
    if (!shortcut || !other_shortcut) return {};
    if (overlap(utils::push_to_talk::build_combo_vec(shortcut), utils::push_to_talk::build_combo_vec(other_shortcut)))
        return fail(label, " conflicts with " + std::string(other_label) + ".");
    return {};
}

// Asks for equality where the other conflict rules ask for overlap, so a push-to-talk of
// "Control+Alt" may still be part of a longer correction shortcut.
Validation validate_correction_conflict(std::string_view label, const std::optional<std::string> &shortcut,
                                        const std::optional<std::string> &correction) {
    if (!shortcut || !correction) return {};
    const auto recording = utils::hotkey::stored_shortcut(shortcut);
    // The first test matters when neither text gives a shortcut: two empty results would compare
    // equal and report a conflict that does not exist.
    if (recording && recording == utils::hotkey::stored_shortcut(correction))
        return fail(label, " conflicts with the correction shortcut.");
    return {};
}

// ---- Commands -----------------------------------------------------------------

CommandResult get_push_to_talk_key(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    platform::log::info(TARGET, "Get push-to-talk key command called");
    return optional_json((*config)->snapshot().config.hotkeys.push_to_talk);
}

CommandResult set_push_to_talk_key(Invocation &call) {
    // Two layers: the outer one fails on a bad argument, the inner one is none when no key was
    // given, and none unsets the shortcut.
    auto key = platform::shell::optional_arg<std::string>(call, "key");
    if (!key) return std::unexpected(key.error());
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());

    auto lease = reserve();
    if (!lease) return platform::shell::failure(lease.error());
    platform::log::info(TARGET, "Set push-to-talk key command called: {}", debug_form(*key));
    const auto stored = normalize_shortcut_for_storage(*key);
    const bool keypad = single_keypad_keys_allowed();
    // The display server is asked before the update, so the callback only compares and assigns.
    auto updated = (*config)->update([&](Config &c) -> std::expected<void, std::string> {
        if (auto ok = validate_shortcut_conflicts(PUSH_TO_TALK_LABEL, stored, c.hotkeys.activate, TOGGLE_OTHER_LABEL,
                                                  c.hotkeys.toggle_recording);
            !ok)
            return ok;
        // The true lets push-to-talk consist of modifiers alone, which the default "Control+Alt"
        // needs.
        if (auto ok = validate_recording_shortcut_policy(PUSH_TO_TALK_LABEL, stored, true, keypad); !ok) return ok;
        if (auto ok = validate_correction_conflict(PUSH_TO_TALK_LABEL, stored, c.hotkeys.correct_last_dictation); !ok)
            return ok;
        c.hotkeys.push_to_talk = stored;
        return {};
    });
    if (!updated) return platform::shell::failure(updated.error());
    // Runs after the store and still under the lease; an error here leaves the new key in the
    // settings.
    if (auto armed = arm_push_to_talk(call.shell, stored); !armed) return platform::shell::failure(armed.error());
    return optional_json(stored);
}

// Unlike the toggle's reset, which clears its key, this one stores a real default and arms it at
// once.
CommandResult reset_push_to_talk_key(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    auto lease = reserve();
    if (!lease) return platform::shell::failure(lease.error());
    const std::string key(DEFAULT_PUSH_TO_TALK_KEY);
    // The default is stored as it is, whatever the other shortcuts say.
    auto updated = (*config)->update([&](Config &c) -> std::expected<void, std::string> {
        c.hotkeys.push_to_talk = key;
        return {};
    });
    if (!updated) return platform::shell::failure(updated.error());
    if (auto armed = arm_push_to_talk(call.shell, key); !armed) return platform::shell::failure(armed.error());
    return key;
}

CommandResult get_toggle_recording_key(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    return optional_json((*config)->snapshot().config.hotkeys.toggle_recording);
}

CommandResult set_toggle_recording_key(Invocation &call) {
    auto key = platform::shell::optional_arg<std::string>(call, "key");
    if (!key) return std::unexpected(key.error());
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    return change_toggle_recording_key(call, *key, **config);
}

CommandResult reset_toggle_recording_key(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    // The toggle has no default key, so a reset is a change to none. It takes the same path as the
    // setter, which also stops the listener when push-to-talk is unset.
    return change_toggle_recording_key(call, std::nullopt, **config);
}

CommandResult get_managed_push_to_talk_key(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    // The settings only have to be there; the answer is the fixed default and not the stored key.
    if (!config) return std::unexpected(config.error());
    return std::string(DEFAULT_PUSH_TO_TALK_KEY);
}

CommandResult get_recommended_single_key_push_to_talk(Invocation &) {
    return std::string(RECOMMENDED_SINGLE_KEY_PUSH_TO_TALK);
}

CommandResult get_push_to_talk_display(Invocation &) { return utils::push_to_talk::get_key_display(); }

CommandResult get_toggle_recording_display(Invocation &) { return utils::push_to_talk::get_toggle_key_display(); }

}  // namespace commands::settings
