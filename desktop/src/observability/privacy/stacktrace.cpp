/*
 * Reduces stack traces and debug images to what symbol lookup and grouping can use without giving
 * away local paths. stacktrace walks the frame list and passes the frames to sanitize_frame, which
 * cuts file and function names to their last part and checks that against the policy.
 * sanitize_debug_image works alone and can refuse an image outright, while a frame is kept even if
 * nothing in it passes.
 */
#include "observability/privacy/privacy.h"

#include "observability/privacy/json_access.h"

#include <array>

namespace observability::privacy {
namespace {

constexpr std::size_t MAX_FRAMES = 128;

// The script files of the embedded page as they ship with the program.
constexpr std::array<std::string_view, 12> PAGE_SCRIPT_URLS = {
    "app:///assets/App-Bh90Js_7.js",           "app:///assets/index-10UV2AIC.js",
    "app:///assets/switch-CObOCuhM.js",        "app:///assets/Dashboard-CG0vBh2C.js",
    "app:///assets/StatsView-CcYjWZaz.js",     "app:///assets/SettingsView-B84edq6N.js",
    "app:///assets/vendor-icons-BpBzW6Ue.js",  "app:///assets/vendor-radix-qwULgF12.js",
    "app:///assets/vendor-react-l0sNRNKZ.js",  "app:///assets/DictionaryView-Y30AbuNp.js",
    "app:///assets/advanced-section-DFmmL-eY.js", "app:///assets/OnboardingOverlay-CSezEWEp.js",
};

constexpr std::array<std::string_view, 4> IMAGE_TYPES = {"wasm", "symbolic", "proguard", "apple"};

using detail::find;
using detail::one_of;

// Both separators count, whatever the platform: "C:\src\mixer.cpp" and "/src/mixer.cpp" each give
// "mixer.cpp".
std::string_view base_name(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// "audio::mixer::start" gives "start"; a name without "::" is returned whole.
std::string_view last_segment(std::string_view name) {
    const std::size_t cut = name.rfind("::");
    return cut == std::string_view::npos ? name : name.substr(cut + 2);
}

}  // namespace

// The result has a "frames" list whatever comes in, empty for input that is no object, so callers
// can pass a null value for a missing trace. Frames past the first 128 are dropped.
Json stacktrace(const Json &value) {
    Json frames = Json::array();
    if (value.is_object()) {
        if (const Json *input = find(value, "frames"); input && input->is_array()) {
            for (std::size_t i = 0; i < input->size() && i < MAX_FRAMES; ++i)
                frames.push_back(sanitize_frame((*input)[i]));
        }
    }
    return Json{{"frames", std::move(frames)}};
}

Json sanitize_frame(const Json &value) {
    Json out = Json::object();
    // An empty object, not a missing entry, so the other frames keep their positions.
    if (!value.is_object()) return out;
    for (const char *key : {"lineno", "colno", "in_app"})
        if (const Json *number = find(value, key); number && (number->is_boolean() || number->is_number()))
            out[key] = *number;
    for (const char *key : {"instruction_addr", "image_addr", "symbol_addr"})
        if (const Json *address = find(value, key); address && is_hex_address(*address)) out[key] = *address;
    if (const Json *filename = find(value, "filename"); filename && filename->is_string()) {
        const std::string &file = filename->get_ref<const std::string &>();
        // The match is on the full URL, so a page script passes with its path. Other files get no
        // abs_path at all, and a base name missing from sources becomes "<application>".
        if (one_of(PAGE_SCRIPT_URLS, file)) {
            out["abs_path"] = file;
            out["filename"] = file;
        } else {
            const std::string_view base = base_name(file);
            out["filename"] = POLICY().sources.contains(base) ? std::string(base) : std::string(APPLICATION);
        }
    }
    if (const Json *function = find(value, "function"); function && function->is_string()) {
        const std::string_view segment = last_segment(function->get_ref<const std::string &>());
        // An unknown function is left out rather than replaced, unlike an unknown file name.
        if (POLICY().functions.contains(segment)) out["function"] = std::string(segment);
    }
    return out;
}

std::optional<Json> sanitize_debug_image(const Json &value) {
    if (!value.is_object()) return std::nullopt;
    const Json *type = find(value, "type");
    // The type decides which members follow, so an image without a known one is refused as a
    // whole.
    if (!type || !type->is_string() || !one_of(IMAGE_TYPES, type->get_ref<const std::string &>())) return std::nullopt;
    const std::string &kind = type->get_ref<const std::string &>();
    Json out = {{"type", kind}};
    for (const char *key : {"id", "uuid", "debug_id", "code_id"})
        if (const Json *id = find(value, key); id && is_identifier(*id)) out[key] = *id;
    // Addresses and sizes may come as numbers or as "0x" texts; other text is left out.
    for (const char *key : {"image_addr", "image_vmaddr", "image_size", "cpu_type", "cpu_subtype"})
        if (const Json *number = find(value, key); number && (number->is_number() || is_hex_address(*number)))
            out[key] = *number;
    if (const Json *arch = find(value, "arch"); arch && arch->is_string())
        out["arch"] = safe_string(arch->get_ref<const std::string &>());
    // The image's own name and code file may hold a local path, so a constant stands in for them:
    // the name for types other than "proguard", the code file for "wasm" alone.
    if (kind != "proguard") out["name"] = APPLICATION;
    if (kind == "wasm") out["code_file"] = APPLICATION;
    return out;
}

}  // namespace observability::privacy
