// Serves app://localhost/... from the GResource that the build made of the built page. Every answer
// carries the policy, nosniff and no-store; a missing file is a 404 rather than an empty page.
#include "app/gtk/web_files.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/config.hpp"

namespace dovra::app::gtk {
namespace {

// resource_path_of cuts this prefix one character short, so the path keeps its leading slash.
constexpr std::string_view kLocalPrefix = "app://localhost/";

// The type is chosen by the path's suffix. Anything unlisted goes out as octet-stream, which
// nosniff keeps from being run as a script or applied as a style sheet.
const char* content_type_of(std::string_view path) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

void finish_with(WebKitURISchemeRequest* request, GBytes* body, int status, const char* content_type) {
  // The memory stream keeps its own reference to body, so serve may release its reference once
  // this returns.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are set WebKit sends only these: the content type must be among them, or nosniff makes
  // it drop the script and the style sheet without a word.
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", config::kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Every request is finished, so an address rejected by resource_path_of and a path missing from
// the resources both get the 404.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = resource_path_of(uri ? uri : "");
  GBytes* body = path ? g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr) : nullptr;
  if (body) {
    finish_with(request, body, 200, content_type_of(*path));
  } else {
    // The 9 is the length of "not found". The static bytes are never freed, and the unref below
    // drops only the wrapper.
    body = g_bytes_new_static("not found", 9);
    finish_with(request, body, 404, "text/plain; charset=utf-8");
  }
  g_bytes_unref(body);
}

}  // namespace

std::optional<std::string> resource_path_of(std::string_view uri) {
  if (!uri.starts_with(kLocalPrefix)) return std::nullopt;
  std::string_view path = uri.substr(kLocalPrefix.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  // Only the bare root maps to the index. "/sub/" is looked up as it stands and ends as a 404.
  if (path == "/") path = "/index.html";
  return std::string(config::kWebResourcePrefix) + std::string(path);
}

bool web_files_present() {
  const std::string index = std::string(config::kWebResourcePrefix) + "/index.html";
  // Only the resource's info is fetched, not its data.
  return g_resources_get_info(index.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr);
}

void register_app_scheme(WebKitWebContext* context) {
  // The scheme is registered with no user data and no destroy notify, because serve needs neither.
  webkit_web_context_register_uri_scheme(context, config::kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, config::kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config::kScheme);
}

}  // namespace dovra::app::gtk
