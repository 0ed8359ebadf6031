// The pages' origin: the program's own URI scheme, serving the web files built into it with the content
// security policy, and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace dovra::app::gtk {

// Registers the scheme on `context` as secure and CORS-enabled, so that the page is a secure context and
// 'self' in the policy names it.
void register_app_scheme(WebKitWebContext* context);

// The resource path of the embedded file an address names, or nothing for a host other than localhost,
// a path that climbs with "..", or an address of another scheme. The query and fragment are not part of it.
std::optional<std::string> resource_path_of(std::string_view uri);

// True when the embedded files hold the page itself.
bool web_files_present();

}  // namespace dovra::app::gtk
