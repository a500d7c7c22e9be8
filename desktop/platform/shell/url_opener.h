// Where the shell sends the URLs it may open instead of the desktop's
// default handler: a test build's browser. The program sets none.
#pragma once

#include <expected>
#include <functional>
#include <string>

// GIO's own declaration, so callers need not see GIO's headers.
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace platform::shell {

using UrlOpener = std::function<std::expected<void, std::string>(const std::string &url)>;

// Set before the event loop runs; none restores the desktop's handler.
void set_url_opener(UrlOpener opener);

// A variable this process set for its own web engine alone: an application
// it opens for the user (a browser, perhaps built on the same engine)
// starts without it. Named before the event loop runs.
void keep_from_opened_applications(std::string variable);

// The launch context the desktop's handler starts with (the caller owns
// it): this process's environment less the variables named above.
GAppLaunchContext *opened_application_context();

}  // namespace platform::shell
