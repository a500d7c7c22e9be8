/*
 * Reads startup settings from the environment, falls back to built-in values, and checks the
 * result against what a production build accepts. The check_* functions return either the value or
 * a Refusal; the resolve_* functions for the protocol and the URLs wrap them and end the process
 * on a refusal. The remaining functions classify the executable's path, choose a configuration
 * when loading failed, and shorten URLs for the log.
 */
#include "startup/configuration.h"

#include "platform/desktop/desktop_entry.h"
#include "platform/log/log.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "platform/util/url.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace startup::configuration {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::startup::configuration";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char *name) {
    // A value that is not valid UTF-8 counts as unset, so callers move on to their next source. An
    // empty value is returned as an empty string, and each caller decides what that means.
    const char *value = std::getenv(name);
    if (!value || !platform::util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Being noreturn lets the resolve functions read their value straight after the error test.
// std::exit does not unwind the stack, so destructors of the callers' locals do not run.
[[noreturn]] void refuse(const Refusal &refusal) {
    std::fprintf(stderr, "%s\n", refusal.message.c_str());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

std::string resolve_sentry_dsn() {
    auto value = env_text("SENTRY_DSN");
    // Here an empty variable means the same as an unset one, so it cannot switch the DSN off.
    if (value && !value->empty()) return *value;
    return std::string(BUILTIN_SENTRY_DSN);
}

// The first variable that is set decides, even when it is empty; an empty one is refused, not
// passed over. "Quillory" fails the character test on its capital letter, while "quillory-dev" is
// well formed but fails the comparison. Success therefore always yields PRODUCTION_AUTH_PROTOCOL.
std::expected<std::string, Refusal> check_auth_protocol() {
    auto candidate = env_text("QUILLORY_AUTH_PROTOCOL");
    if (!candidate) candidate = env_text("VITE_AUTH_PROTOCOL");
    if (!candidate) candidate = std::string(PRODUCTION_AUTH_PROTOCOL);
    const bool well_formed = !candidate->empty() && std::ranges::all_of(*candidate, [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    });
    if (!well_formed) return std::unexpected(Refusal{"Invalid Quillory auth protocol"});
    if (*candidate != PRODUCTION_AUTH_PROTOCOL)
        return std::unexpected(Refusal{"Refusing non-production auth protocol in release build"});
    return *candidate;
}

std::expected<std::string, Refusal> check_configured_url(std::string_view name, std::string_view default_url,
                                                         std::span<const std::string_view> allowed) {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string variable(name);
    auto value = env_text(variable.c_str());
    std::string text(value ? *value : std::string(default_url));
    // trimmed is a view into text, so text must stay alive and unchanged until the copy is
    // returned.
    std::string_view trimmed = platform::unicode::trim_white_space(text);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const auto url = platform::util::Url::parse(trimmed);
    if (!url) return std::unexpected(Refusal{variable + " must be an absolute URL"});
    const std::string origin = url->origin();
    const bool listed = std::ranges::any_of(allowed, [&](std::string_view entry) { return entry == origin; });
    // The default passes through the same test as a configured value, so its origin must be in the
    // allowed list too.
    if (url->scheme() != "https" || !listed)
        return std::unexpected(Refusal{variable + " is not an allowed production origin"});
    // Returns the trimmed text, not the origin: a path such as "/v1/" on an allowed origin is kept
    // as "/v1".
    return std::string(trimmed);
}

std::string resolve_auth_protocol() {
    auto scheme = check_auth_protocol();
    if (!scheme) refuse(scheme.error());
    return *scheme;
}

std::string resolve_configured_url(std::string_view name, std::string_view default_url,
                                   std::span<const std::string_view> allowed) {
    auto url = check_configured_url(name, default_url, allowed);
    if (!url) refuse(url.error());
    return *url;
}

std::string_view installer_for_path(const std::optional<std::string> &executable) {
    if (!executable) return "unknown";
    const std::string_view path = *executable;
    // Tested first because a program inside a mounted AppImage has a path that need not end in
    // ".AppImage".
    if (path.find("/.mount_") != std::string_view::npos) return "appimage";
    // Nine bytes is the length of both ".AppImage" and "/usr/bin/", so nothing shorter can match
    // below.
    if (path.size() < 9) return "unknown";
    if (path.ends_with(".AppImage")) return "appimage";
    if (path.starts_with("/usr/bin/") || (path.size() >= 15 && path.starts_with("/usr/local/bin/")))
        return "deb-or-rpm";
    return "unknown";
}

std::string_view detect_installer() {
    const auto path = platform::desktop::current_executable();
    if (!path) return installer_for_path(std::nullopt);
    // Invalid UTF-8 in the path cannot make any of the tested prefixes or
    // suffixes match, so the bytes are compared as they are.
    return installer_for_path(path->string());
}

// Whatever the defaults say, analytics is forced off after a failed load. The warning leaves out
// the error text held in loaded.
storage::config::Config recover_startup_config(std::expected<storage::config::Config, std::string> loaded) {
    if (loaded) return std::move(*loaded);
    platform::log::warn(TARGET, "Settings could not be loaded; usage analytics remains disabled");
    storage::config::Config recovery = storage::config::Config::defaults();
    recovery.analytics.enabled = false;
    return recovery;
}

std::string redact_url_for_log(std::string_view url) {
    const size_t cut = url.find_first_of("?#");
    if (cut == std::string_view::npos) return std::string(url);
    // The marker begins with "?" even when the cut was at "#": "a/b#c" becomes "a/b?<redacted>".
    return std::string(url.substr(0, cut)) + "?<redacted>";
}

}  // namespace startup::configuration
