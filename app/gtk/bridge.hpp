// The page's bridge to the back end: `window.dovra.invoke` posts a call through a script message handler
// whose promise the back end answers exactly once; events go to every page by calling a function the
// bridge script defined, queued for a page that has not finished loading.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync-proto/result.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace dovra::app::gtk {

class Bridge {
 public:
  // The result as compact JSON, or the error text the page's promise rejects with.
  using Reply = std::function<void(Result<std::string, std::string>)>;
  // Runs one call on the main thread; `reply` may be called later and from any thread, exactly once.
  using Dispatch = std::function<void(const std::string& name, const nlohmann::json& args, Reply reply)>;

  explicit Bridge(Dispatch dispatch);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The content manager every page view is made with: it injects the bridge script and receives calls.
  WebKitUserContentManager* content() const { return content_; }

  // Follows a view's loads, so that events wait until its page can hear them. The view is forgotten
  // when it is destroyed.
  void attach(WebKitWebView* view);

  // Main thread only: delivers an event to every attached page.
  void emit(const std::string& event, const std::string& payload_json);

 private:
  struct Page {
    WebKitWebView* view;
    bool loaded = false;
    std::vector<std::pair<std::string, std::string>> queued;
  };

  static void deliver(WebKitWebView* view, const std::string& event, const std::string& payload_json);
  Page* page_of(WebKitWebView* view);
  void on_load_changed(WebKitWebView* view, bool finished);
  void on_destroyed(WebKitWebView* view);
  void on_message(void* message_value, void* reply);

  Dispatch dispatch_;
  WebKitUserContentManager* content_;
  std::vector<Page> pages_;
};

}  // namespace dovra::app::gtk
