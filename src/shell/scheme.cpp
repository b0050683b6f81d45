// The app's own URL scheme: serves the asset table to the web views.
#include "internal.h"

#include "core/log.h"

#include <cstring>

namespace nolu::shell {
namespace {

// Each local reference (response, stream, bytes) is dropped once the request is finished; the
// headers are not freed here because the response takes them.
void finish_with_status(WebKitURISchemeRequest* request, int status, char const* reason, std::string body,
    std::string_view mime) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, reason);
    // A string_view need not end in NUL, so this copy supplies the C string used for both the
    // content type and the header.
    std::string const content_type(mime);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Only a URI that passes is_own_uri and names a table path is served; anything else gets 404, a
// decode failure is logged and answered 500 with an empty body, and a thrown exception ends the
// request with a GIO error.
void serve(WebKitURISchemeRequest* request, gpointer) {
    try {
        char const* uri = webkit_uri_scheme_request_get_uri(request);
        char const* path = webkit_uri_scheme_request_get_path(request);
        Asset const* asset = nullptr;
        if (is_own_uri(uri) && path)
            asset = state().config.assets.find(path);
        if (!asset) {
            finish_with_status(request, 404, "Not Found", "not found", "text/plain");
            return;
        }
        auto plain = decode_asset(*asset);
        if (!plain) {
            log::warn("[shell] {}", plain.error().message);
            finish_with_status(request, 500, "Internal Server Error", "", "text/plain");
            return;
        }
        finish_with_status(request, 200, "OK", std::move(*plain), mime_type_for(asset->path));
    } catch (std::exception const& e) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

}

std::string page_uri(std::string_view page) {
#ifdef NOLU_DEV_SERVER
    // The dev server serves the page at "/"; only the fragment tells the views apart.
    auto const hash = page.find('#');
    return std::string("http://localhost:1420/") + std::string(hash == std::string_view::npos ? "" : page.substr(hash));
#else
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return std::string(PAGE_ORIGIN) + "/" + std::string(page);
#endif
}

bool is_own_uri(char const* uri) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    char const* scheme = g_uri_get_scheme(parsed);
    char const* host = g_uri_get_host(parsed);
    // Own means scheme SCHEME, host exactly "localhost", no explicit port and no user info, so a
    // URI carrying ":8080" or "user@" is refused; a null or unparsable URI is never own.
    bool own = scheme && host && std::strcmp(scheme, SCHEME) == 0 && std::strcmp(host, "localhost") == 0
        && g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
#ifdef NOLU_DEV_SERVER
    if (!own)
        own = scheme && host && std::strcmp(scheme, "http") == 0 && std::strcmp(host, "localhost") == 0
            && g_uri_get_port(parsed) == 1420;
#endif
    g_uri_unref(parsed);
    return own;
}

void register_scheme(WebKitWebContext* context) {
    // The flag is process-wide, so a second context passed in later is left without the scheme.
    static bool registered = false;  // WebKit refuses a second registration of the name
    if (registered) return;
    registered = true;
    webkit_web_context_register_uri_scheme(context, SCHEME, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
}

}
