/*
 * Turns the text of a sign-in callback URL into its parameters, or into nothing. The raw text is
 * checked for length and control characters before it is parsed; after that come the URL's fixed
 * parts, the known query keys and last the combination of keys. A failed check drops the whole
 * result, so a caller gets no partly filled parameters.
 */
#include "auth/callback_url.h"

#include "platform/util/text.h"
#include "platform/util/url.h"

#include <utility>

namespace auth::commands {

namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in
// UTF-8 beginning 0xC2).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<AuthCallbackParams> parse_auth_callback_url(std::string_view text) {
    if (text.size() > MAX_CALLBACK_URL_BYTES || has_control(text)) return std::nullopt;
    const auto url = platform::util::Url::parse(text);
    if (!url) return std::nullopt;
    if (url->scheme() != "quillory" && url->scheme() != "quillory-dev") return std::nullopt;
    if (url->host() != std::optional<std::string>("auth") || url->path() != "/callback") return std::nullopt;
    if (!url->username().empty() || !url->password().empty() || url->port() || url->fragment()) return std::nullopt;

    AuthCallbackParams params;
    const std::pair<std::string_view, std::optional<std::string> AuthCallbackParams::*> keys[] = {
        {"code", &AuthCallbackParams::code},
        {"desktopCode", &AuthCallbackParams::desktop_code},
        {"state", &AuthCallbackParams::state},
        {"oauthState", &AuthCallbackParams::oauth_state},
        {"redirectUri", &AuthCallbackParams::redirect_uri},
    };
    for (auto &[name, raw] : url->query_pairs()) {
        for (const auto &[key, field] : keys) {
            if (name != key) continue;
            // Form data decodes to any bytes; a browser would show them
            // with replacement characters, so they are compared that way.
            std::string value = platform::util::to_valid_utf8(raw);
            // Controls are looked for again because decoding can produce them: "%0A" passes the
            // check on the raw text and becomes a line feed here. A field that is already set
            // means the key was repeated.
            if (value.empty() || has_control(value) || params.*field) return std::nullopt;
            params.*field = std::move(value);
        }
    }
    // Equal has_value results mean both codes or neither, and either case is refused.
    if (params.code.has_value() == params.desktop_code.has_value() || !params.state) return std::nullopt;
    if (params.code && (!params.oauth_state || !params.redirect_uri)) return std::nullopt;
    return params;
}

}  // namespace auth::commands
