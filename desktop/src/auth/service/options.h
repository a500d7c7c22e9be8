// What tests replace in the account service; the shipped program uses none
// of it.
#pragma once

#include "application/http.h"
#include "auth/storage.h"
#include "platform/runtime/clock.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

// Finds or makes the storage key for the credentials file in `folder`.
using StorageKeyLoader = std::function<std::expected<storage::StorageKey, std::string>(
    const std::filesystem::path &folder, std::string_view identifier)>;

struct AuthServiceOptions {
    // Back-offs, request timing and the background refresh's waits.
    const platform::runtime::MonotonicClock *monotonic = nullptr;
    // The time tokens expire against.
    const platform::runtime::WallClock *wall = nullptr;
    // Instead of the shared "Auth" client.
    std::optional<application::http::ClientOutcome> client;
    // Instead of the desktop's credential store.
    StorageKeyLoader key_loader;
};

}  // namespace auth
