// The few values fixed from the environment before anything else starts:
// the crash-report DSN, the URL scheme, the API and web base URLs, the
// installer kind, and the configuration to run on when the settings file
// cannot be loaded. A refused value ends the process with code 1 before
// any window exists.
#pragma once

#include "storage/config.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace startup::configuration {

// Build-time settings; the hosts match the first-party hosts of
// web/context/app.json.
inline constexpr std::string_view PRODUCTION_AUTH_PROTOCOL = "quillory";
inline constexpr std::string_view PRODUCTION_API_ORIGIN = "https://api.quillory.tandrel.com";
inline constexpr std::string_view PRODUCTION_WEB_ORIGIN = "https://quillory.tandrel.com";
inline constexpr std::string_view BUILTIN_SENTRY_DSN =
    "https://3f6b0c1e9a2d4c7e8b5a1f0d2c4e6a8b@ingest.quillory.tandrel.com/4507";
inline constexpr std::string_view ALLOWED_API_ORIGINS[] = {PRODUCTION_API_ORIGIN};
inline constexpr std::string_view ALLOWED_WEB_ORIGINS[] = {PRODUCTION_WEB_ORIGIN};

// A refusal: the text printed to standard error before exiting with code 1.
struct Refusal {
    std::string message;
};

std::string resolve_sentry_dsn();

// The checks without the exit, for callers that report the refusal
// themselves (and for tests).
std::expected<std::string, Refusal> check_auth_protocol();
std::expected<std::string, Refusal> check_configured_url(std::string_view name, std::string_view default_url,
                                                         std::span<const std::string_view> allowed);

// Print the refusal and exit with code 1.
std::string resolve_auth_protocol();
std::string resolve_configured_url(std::string_view name, std::string_view default_url,
                                   std::span<const std::string_view> allowed);

// "appimage", "deb-or-rpm" or "unknown" for an executable path (none when
// the path could not be found).
std::string_view installer_for_path(const std::optional<std::string> &executable);
std::string_view detect_installer();

storage::config::Config recover_startup_config(std::expected<storage::config::Config, std::string> loaded);

// Hides what follows the first "?" or "#": queries and fragments carry
// sign-in codes.
std::string redact_url_for_log(std::string_view url);

}  // namespace startup::configuration
