// Where the shell sends the URLs it may open instead of the desktop's
// default handler: a test build's browser. The program sets none.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace platform::shell {

using UrlOpener = std::function<std::expected<void, std::string>(const std::string &url)>;

// Set before the event loop runs; none restores the desktop's handler.
void set_url_opener(UrlOpener opener);

}  // namespace platform::shell
