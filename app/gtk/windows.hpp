// The application's two windows, each a web view of the embedded page: the main window for the whole run
// and the session bar while a session runs. Main thread only.
#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace dovra::app::gtk {

class Bridge;

class Windows {
 public:
  // Asked when the person closes the main window; true keeps it open.
  using CloseRequest = std::function<bool()>;

  // Creates the web context and the main window, and loads the page into it. With `automation`, a
  // WebDriver session may drive the views (only the tests start the program that way).
  Windows(Bridge& bridge, bool automation, CloseRequest on_close);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // The main window, for the dialogs that belong to it.
  GtkWindow* main_window() const;
  // Restores, shows and focuses the main window, and asks for attention until it has the focus.
  void show_main_window();
  // Opens the bar at the top of the primary monitor; an open bar stays as it is.
  void open_session_bar();
  // Closes the bar if it is open.
  void close_session_bar();

 private:
  WebKitWebView* new_view(WebKitWebView* related);
  void build_main_window();
  static void position_session_bar(GtkWidget* bar);

  Bridge& bridge_;
  bool automation_;
  CloseRequest on_close_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* main_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  GtkWidget* bar_ = nullptr;
};

}  // namespace dovra::app::gtk
