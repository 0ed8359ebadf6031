// The bridge script, the script-message handler with replies, and event delivery by calling a function
// with arguments (no escaping, and the content security policy does not apply to it).
#include "app/gtk/bridge.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "app/gtk/main_thread.hpp"
#include "app/gtk/marks.hpp"

namespace dovra::app::gtk {
namespace {

// The handler name has to match `window.webkit.messageHandlers.dovra` in the bridge script and the
// "::dovra" detail of the signal connected in the constructor, or the page's calls reach no
// handler.
constexpr const char* kHandlerName = "dovra";

// Defined before the page's own script; frozen, so the page cannot swap its bridge by accident. The
// promise of postMessage settles with the back end's reply: JSON text, or the error text it rejects with.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const handlers = new Map();
  const post = window.webkit.messageHandlers.dovra;
  const invoke = (cmd, args) =>
    post.postMessage({ cmd: String(cmd), args: args ?? {} }).then(
      (text) => JSON.parse(text),
      (error) => { throw typeof error === "string" ? error : (error && error.message) || String(error); });
  const listen = (event, handler) => {
    const set = handlers.get(event) ?? new Set();
    handlers.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  };
  const deliver = (event, payloadText) => {
    const payload = JSON.parse(payloadText);
    for (const handler of [...(handlers.get(event) ?? [])]) {
      try { handler(payload); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, "dovra", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__dovraDeliver", { value: deliver });
})();
)JS";

// Keeps the reply and its JavaScript context alive until the answer, which always happens on the main thread.
struct PendingReply {
  // A reference taken in on_message; answer drops it, so exactly one copy of a PendingReply may be
  // answered.
  WebKitScriptMessageReply* reply;
  // The reply's string value is created in this context, so it is held until the back end has
  // answered.
  JSCContext* context;

  // A success becomes a JavaScript string that the script's then-handler turns back into a value
  // with JSON.parse. A failure rejects the promise with the error text. Both references are
  // dropped on either path.
  void answer(const Result<std::string, std::string>& result) const {
    if (result) {
      JSCValue* value = jsc_value_new_string(context, result->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

}  // namespace

// The bridge owns the content manager it creates here and releases it in the destructor.
Bridge::Bridge(Dispatch dispatch) : dispatch_(std::move(dispatch)), content_(webkit_user_content_manager_new()) {
  // Injected at document start and only in the top frame, so `window.dovra` exists before the
  // page's own scripts run, and subframes get no bridge.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  // The manager was handed the script by add_script, so this reference is dropped at once.
  webkit_user_script_unref(script);
  // A null world name registers the handler in the page's default script world, which is where the
  // bridge script runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);
  // Returning TRUE claims the reply, so WebKit leaves it for on_message to answer, possibly after
  // the handler returns.
  g_signal_connect(content_, "script-message-with-reply-received::dovra",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<Bridge*>(self)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);
}

Bridge::~Bridge() {
  // Handlers are disconnected before the manager is released, and also on every still-attached
  // view, so no signal reaches a destroyed bridge through `this`.
  g_signal_handlers_disconnect_by_data(content_, this);
  for (auto& page : pages_) g_signal_handlers_disconnect_by_data(page.view, this);
  g_object_unref(content_);
}

void Bridge::on_message(void* message_value, void* message_reply) {
  auto* value = static_cast<JSCValue*>(message_value);
  // References are taken before anything can fail, because answer releases them on every path,
  // including the malformed-call rejection below.
  PendingReply pending{webkit_script_message_reply_ref(static_cast<WebKitScriptMessageReply*>(message_reply)),
                       static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))};
  // Indent 0 gives compact text. A null result is parsed as "", which with exceptions off yields a
  // discarded value that fails the checks below.
  char* text = jsc_value_to_json(value, 0);
  auto call = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  // invoke always sends a string cmd and an args object, so only messages posted to the handler
  // some other way, such as `{cmd: 5}`, are rejected here.
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string() || !call.contains("args")) {
    pending.answer(fail(std::string("a call must name a command")));
    return;
  }
  const std::string name = call["cmd"].get<std::string>();
  mark("call " + name);
  // The reply may run on any thread, so it only copies pending and name and posts. The answer and
  // the mark then run on the main thread, where WebKit objects are touched.
  Reply reply = [pending, name](Result<std::string, std::string> result) {
    post_to_main([pending, name, result = std::move(result)] {
      pending.answer(result);
      mark("answer " + name);
    });
  };
  dispatch_(name, call["args"], std::move(reply));
}

void Bridge::attach(WebKitWebView* view) {
  // A view starts out not loaded, so events emitted before its first load finishes wait in its
  // queue.
  pages_.push_back(Page{view, false, {}});
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) mark("page committed");
                     if (event == WEBKIT_LOAD_FINISHED) mark("page loaded");
                     // A start clears `loaded` and a finish flushes the queue. A commit only
                     // leaves a mark.
                     if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
                       static_cast<Bridge*>(self)->on_load_changed(v, event == WEBKIT_LOAD_FINISHED);
                   }),
                   this);
  // On "destroy" the page is forgotten, so no later delivery goes to a freed view.
  g_signal_connect(view, "destroy",
                   G_CALLBACK(+[](WebKitWebView* v, gpointer self) { static_cast<Bridge*>(self)->on_destroyed(v); }),
                   this);
}

// The pointer stays valid only until pages_ next grows or shrinks.
Bridge::Page* Bridge::page_of(WebKitWebView* view) {
  auto found = std::find_if(pages_.begin(), pages_.end(), [&](const Page& p) { return p.view == view; });
  return found == pages_.end() ? nullptr : &*found;
}

void Bridge::on_load_changed(WebKitWebView* view, bool finished) {
  Page* page = page_of(view);
  if (!page) return;
  // Once a new load starts, emit queues again until the new document has finished loading and its
  // scripts have had the chance to listen.
  page->loaded = finished;
  if (!finished) return;
  // The queue is moved out and cleared, leaving the page with a defined empty queue. The loop then
  // works on a local copy, since deliver does not touch pages_.
  auto queued = std::move(page->queued);
  page->queued.clear();
  for (const auto& [event, payload] : queued) deliver(view, event, payload);
}

void Bridge::on_destroyed(WebKitWebView* view) {
  // This drops both handlers attach connected for this view.
  g_signal_handlers_disconnect_by_data(view, this);
  std::erase_if(pages_, [&](const Page& p) { return p.view == view; });
}

// Two pages, one loaded and one loading: the first is called now, while the second queues the pair
// and gets it, in emit order, when its load finishes.
void Bridge::emit(const std::string& event, const std::string& payload_json) {
  for (auto& page : pages_) {
    if (page.loaded) {
      deliver(page.view, event, payload_json);
    } else {
      page.queued.emplace_back(event, payload_json);
    }
  }
}

void Bridge::deliver(WebKitWebView* view, const std::string& event, const std::string& payload_json) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "event", "s", event.c_str());
  g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
  // The event and payload reach the function as string arguments and are never spliced into its
  // source. `__dovraDeliver` runs JSON.parse on the payload, so payload_json must be valid JSON. A
  // length of -1 means the body is null-terminated, and the dictionary's variant is consumed by
  // the call. With no callback, the result or failure is ignored.
  webkit_web_view_call_async_javascript_function(view, "window.__dovraDeliver(event, payload);", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

}  // namespace dovra::app::gtk
