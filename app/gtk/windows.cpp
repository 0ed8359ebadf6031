// Window construction and the window operations of the session: sizes and behaviour from the fixed
// configuration, the page's colour from the first frame, navigation kept inside the program's own origin.
#include "app/gtk/windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "app/config.hpp"
#include "app/gtk/bridge.hpp"
#include "app/gtk/web_files.hpp"

namespace dovra::app::gtk {
namespace {

// Only the program's own pages load; a link or a dropped file elsewhere goes nowhere.
gboolean keep_navigation_local(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request =
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !resource_path_of(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Some window managers ignore the missing maximize function; such a maximize is undone.
gboolean refuse_maximize(GtkWidget* window, GdkEventWindowState* event, gpointer) {
  if (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(window));
  return FALSE;
}

void without_maximize(GtkWidget* window, gpointer) {
  // GDK_FUNC_ALL with other bits means "all but these".
  gdk_window_set_functions(gtk_widget_get_window(window),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
}

// The page's background before its first paint, in the window and in the web view (which is white until
// told otherwise): the colour the page's style sheet gives its page in each scheme, and the bar's own.
constexpr const char* kDarkPage = "#0f1117";
constexpr const char* kLightPage = "#f4f6fa";
constexpr const char* kBarPage = "#3a0d16";

// The scheme the web view reports to the page: WebKit counts the theme as dark when the application asks
// for the dark variant, when the theme's name ends in "-dark", or when GTK_THEME names a ":dark" variant.
bool theme_is_dark(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark_name = name && g_str_has_suffix(name, "-dark");
  g_free(name);
  const char* forced = g_getenv("GTK_THEME");
  return prefer_dark || dark_name || (forced && g_str_has_suffix(forced, ":dark"));
}

void paint_background(GtkWidget* window, WebKitWebView* view, const char* colour) {
  GdkRGBA rgba{};
  gdk_rgba_parse(&rgba, colour);
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  gchar* rule = g_strdup_printf("window { background-color: %s; }", colour);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  g_free(rule);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

gboolean stop_attention(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  return FALSE;
}

}  // namespace

Windows::Windows(Bridge& bridge, bool automation, CloseRequest on_close)
    : bridge_(bridge), automation_(automation), on_close_(std::move(on_close)) {
  context_ = webkit_web_context_new();
  register_app_scheme(context_);
  webkit_web_context_set_automation_allowed(context_, automation_);
  build_main_window();
  if (automation_) {
    // A WebDriver session drives the main view: it never opens a browser window of its own.
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, config::kProductName);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer w) -> WebKitWebView* {
                                          return static_cast<Windows*>(w)->main_view_;
                                        }),
                                        self);
                     }),
                     this);
  }
}

Windows::~Windows() {
  if (bar_) gtk_widget_destroy(bar_);
  if (main_) gtk_widget_destroy(main_);
  g_object_unref(context_);
}

WebKitWebView* Windows::new_view(WebKitWebView* related) {
  // A related view is under automation when the view it shares its process with is; WebKit refuses the
  // property on it.
  gpointer object = related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                           bridge_.content(), nullptr)
                            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                           bridge_.content(), "is-controlled-by-automation", automation_, nullptr);
  auto* view = WEBKIT_WEB_VIEW(object);
  // Under a test's driver the pages' console (script errors, refused loads) goes to standard output,
  // where the test reads it from the first line the page runs.
  if (automation_) webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(keep_navigation_local), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                        WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  bridge_.attach(view);
  return view;
}

void Windows::build_main_window() {
  main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(main_);
  gtk_window_set_title(window, config::kProductName);
  gtk_window_set_role(window, config::kMainLabel);
  gtk_window_set_default_size(window, config::kMainWindowSize.width, config::kMainWindowSize.height);
  GdkGeometry minimum{};
  minimum.min_width = config::kMainWindowMinimum.width;
  minimum.min_height = config::kMainWindowMinimum.height;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_icon_name(window, config::kIdentifier);
  g_signal_connect(main_, "realize", G_CALLBACK(without_maximize), nullptr);
  g_signal_connect(main_, "window-state-event", G_CALLBACK(refuse_maximize), nullptr);
  g_signal_connect(main_, "focus-in-event", G_CALLBACK(stop_attention), nullptr);
  g_signal_connect(main_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<Windows*>(self)->on_close_() ? TRUE : FALSE;
                   }),
                   this);
  main_view_ = new_view(nullptr);
  paint_background(main_, main_view_, theme_is_dark(gtk_widget_get_settings(main_)) ? kDarkPage : kLightPage);
  gtk_container_add(GTK_CONTAINER(main_), GTK_WIDGET(main_view_));
  webkit_web_view_load_uri(main_view_, config::kMainPage);
  gtk_widget_show_all(main_);
}

GtkWindow* Windows::main_window() const { return GTK_WINDOW(main_); }

void Windows::show_main_window() {
  auto* window = GTK_WINDOW(main_);
  gtk_window_deiconify(window);
  gtk_widget_show(main_);
  gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  if (!gtk_window_is_active(window)) gtk_window_set_urgency_hint(window, TRUE);
}

void Windows::open_session_bar() {
  if (bar_) return;
  bar_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(bar_);
  gtk_window_set_title(window, config::kProductName);
  gtk_window_set_role(window, config::kSessionBarLabel);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_widget_set_size_request(bar_, config::kSessionBarSize.width, config::kSessionBarSize.height);
  gtk_window_set_default_size(window, config::kSessionBarSize.width, config::kSessionBarSize.height);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_stick(window);
  gtk_window_set_icon_name(window, config::kIdentifier);
  position_session_bar(bar_);
  // Closed by the system's close keys, the bar stays closed until the next session.
  g_signal_connect(bar_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Windows*>(self)->bar_ = nullptr;
                   }),
                   this);
  WebKitWebView* view = new_view(main_view_);
  paint_background(bar_, view, kBarPage);
  gtk_container_add(GTK_CONTAINER(bar_), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, config::kSessionBarPage);
  gtk_widget_show_all(bar_);
}

void Windows::close_session_bar() {
  if (bar_) gtk_widget_destroy(bar_);
}

void Windows::position_session_bar(GtkWidget* bar) {
  GdkDisplay* display = gtk_widget_get_display(bar);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return;  // the window manager places it
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);  // logical pixels: GDK has applied the scale already
  const int left = area.x + (area.width - config::kSessionBarSize.width) / 2;
  gtk_window_move(GTK_WINDOW(bar), left, area.y + config::kSessionBarTop);
}

}  // namespace dovra::app::gtk
