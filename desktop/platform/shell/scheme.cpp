// The embedded page's URI scheme: each request is answered from the
// compressed asset table, with the content security policy on documents.
#include "platform/shell/assets.h"
#include "platform/shell/shell_internal.h"

#include <libsoup/soup.h>

#include <string>

namespace platform::shell {

using OwnedUri = GOwned<GUri, g_uri_unref>;
using OwnedBytes = GOwned<GBytes, g_bytes_unref>;

// `data` is the Shell that registered the scheme. Both ways out finish the request exactly once,
// with an error or with a response.
void serve_request(WebKitURISchemeRequest *request, gpointer data) {
    const auto *shell = static_cast<const Shell *>(data);
    const char *uri_text = webkit_uri_scheme_request_get_uri(request);
    // Percent-escapes stay in the path as they came. Text that does not parse gives null and is
    // refused like a foreign host.
    const OwnedUri uri(g_uri_parse(uri_text, G_URI_FLAGS_ENCODED, nullptr));
    // Port -1 means that none was written, so "localhost:80" is refused where "localhost" is
    // served.
    const bool local = uri && g_strcmp0(g_uri_get_host(uri.get()), "localhost") == 0 && g_uri_get_port(uri.get()) == -1;
    const std::string path = uri ? g_uri_get_path(uri.get()) : "";
    const EmbeddedAsset *asset = local ? resolve_asset(shell->context().assets, path) : nullptr;
    // An unknown path and a failed decompression both reach the page as "not found"; only the
    // message differs.
    auto body = asset ? decompress(*asset) : std::unexpected(std::string("no such page"));
    if (!body) {
        const OwnedError error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The size is read before the string is moved away. The text then lives on the heap, because
    // the stream can be read after this function returns; the bytes delete it with their last
    // reference.
    const gsize size = body->size();
    auto *owned = new std::string(std::move(*body));
    const OwnedBytes bytes(g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::string *>(p); }, owned));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    const std::string mime(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (auto csp = content_security_policy_for(shell->context().content_security_policy, *asset))
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace platform::shell
