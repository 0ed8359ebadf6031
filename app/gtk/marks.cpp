// Start-up marks, through GLib's own debug switch: costless unless asked for.
#include "app/gtk/marks.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

namespace dovra::app::gtk {
namespace {

// Marks appear only when G_MESSAGES_DEBUG names this domain, or all.
constexpr const char* kDomain = "dovra-remote";
// This must match `messageHandlers.dovraMark` in the script below.
constexpr const char* kMarkHandler = "dovraMark";

// The main page only. A frame's animation callbacks run before its paint; a timer set there runs after.
constexpr const char* kIdShownScript = R"JS(
(() => {
  if (new URLSearchParams(location.search).has("sessionbar")) return;
  const id = /\b\d{3} \d{3} \d{3}\b/;
  const watch = new MutationObserver(() => {
    if (!document.body || !id.test(document.body.innerText)) return;
    watch.disconnect();
    requestAnimationFrame(() => setTimeout(() => window.webkit.messageHandlers.dovraMark.postMessage("ID shown")));
  });
  watch.observe(document, { childList: true, subtree: true, characterData: true });
})();
)JS";

bool wanted() {
  // Decided once on the first call and kept for the life of the program.
  static const bool wanted = !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, kDomain);
  return wanted;
}

}  // namespace

void mark(std::string_view what) {
  if (wanted())
    g_log(kDomain, G_LOG_LEVEL_DEBUG, "mark %.*s %" G_GINT64_FORMAT, static_cast<int>(what.size()), what.data(),
          g_get_real_time());
}

void mark_when_id_shown(WebKitUserContentManager* content) {
  // With marks off, no script or handler is added and the page runs unchanged. When on, the script
  // skips pages whose query has "sessionbar" and stops observing after the first match.
  if (!wanted()) return;
  WebKitUserScript* script = webkit_user_script_new(kIdShownScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, kMarkHandler);
  g_signal_connect(content, "script-message-received::dovraMark",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     // jsc_value_to_string returns a new string, which g_free releases after the
                     // mark.
                     char* what = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     mark(what);
                     g_free(what);
                   }),
                   nullptr);
}

}  // namespace dovra::app::gtk
