// dovra-e2e-xwindows: the application test's view of the windows on its private Xvfb, where no window
// manager runs. It finds a program's window by process id and role, tells whether it is on top and holds
// the keyboard focus, counts a program's dialogs and tells which window they belong to, closes a window
// the way a window manager's close button does, reads the screen's colour at points, and puts a window
// of its own over everything. One command per line on standard input, one JSON line of reply each.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

class Windows {
 public:
  Windows() : display_(XOpenDisplay(nullptr)) {}
  ~Windows() {
    if (display_) XCloseDisplay(display_);
  }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  bool open() const { return display_ != nullptr; }

  std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "colours") return colours(in);
    long pid = 0;
    std::string role;
    in >> pid >> role;
    if (command == "cover") return cover();
    const auto window = find(pid, role);
    if (command == "state") {
      if (!window) return R"({"found":false})";
      return std::string(R"({"found":true,"top":)") + (on_top(*window) ? "true" : "false") +
             R"(,"focused":)" + (focused(*window) ? "true" : "false") + "}";
    }
    if (command == "dialogs") return dialogs(pid, role);
    if (command == "close") {
      if (!window) return R"({"error":"no such window"})";
      close(*window);
      return R"({"ok":true})";
    }
    return R"({"error":"unknown command"})";
  }

 private:
  Window root() const { return DefaultRootWindow(display_); }

  std::vector<Window> top_levels() const {
    Window root_return = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> list;
    if (XQueryTree(display_, root(), &root_return, &parent, &children, &count) == 0) return list;
    list.assign(children, children + count);  // bottom first
    if (children) XFree(children);
    return list;
  }

  std::optional<unsigned long> pid_of(Window window) const {
    const Atom property = XInternAtom(display_, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> pid;
    if (XGetWindowProperty(display_, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32)
      pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return pid;
  }

  std::string role_of(Window window) const {
    XTextProperty text{};
    std::string role;
    if (XGetTextProperty(display_, window, &text, XInternAtom(display_, "WM_WINDOW_ROLE", False)) && text.value)
      role = reinterpret_cast<const char*>(text.value);
    if (text.value) XFree(text.value);
    return role;
  }

  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  std::optional<Window> find(long pid, const std::string& role) const {
    for (Window window : top_levels()) {
      const auto owner = pid_of(window);
      if (owner && static_cast<long>(*owner) == pid && role_of(window) == role) return window;
    }
    return std::nullopt;
  }

  // The program's shown windows with this role: how many, the role of the window the first belongs to,
  // and whether it asks to be modal.
  std::string dialogs(long pid, const std::string& role) const {
    int count = 0;
    std::string owner;
    bool modal = false;
    for (Window window : top_levels()) {
      const auto of = pid_of(window);
      if (!of || static_cast<long>(*of) != pid || role_of(window) != role || !viewable(window)) continue;
      if (count++ > 0) continue;
      Window parent = None;
      if (XGetTransientForHint(display_, window, &parent) && parent != None) owner = role_of(parent);
      modal = has_state(window, "_NET_WM_STATE_MODAL");
    }
    return "{\"count\":" + std::to_string(count) + ",\"owner\":\"" + owner + "\",\"modal\":" +
           (modal ? "true" : "false") + "}";
  }

  bool has_state(Window window, const char* state) const {
    const Atom wanted = XInternAtom(display_, state, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == wanted;
    }
    if (data) XFree(data);
    return found;
  }

  // What the screen shows at each point "x,y" of the line: "#rrggbb" each.
  std::string colours(std::istringstream& in) const {
    std::string reply = R"({"colours":[)";
    int x = 0;
    int y = 0;
    char comma = 0;
    for (bool first = true; in >> x >> comma >> y; first = false) {
      XImage* image = XGetImage(display_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
      if (!image) return R"({"error":"cannot read the screen"})";
      const unsigned long pixel = XGetPixel(image, 0, 0);
      XDestroyImage(image);
      char colour[16];
      // The private Xvfb runs at depth 24: 0xRRGGBB.
      std::snprintf(colour, sizeof colour, "\"#%06lx\"", pixel & 0xffffffUL);
      reply += (first ? "" : ",") + std::string(colour);
    }
    return reply + "]}";
  }

  // Without a window manager the stacking order of the root's children is what a person sees.
  bool on_top(Window window) const {
    const auto list = top_levels();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (viewable(*it)) return *it == window;
    return false;
  }

  bool focused(Window window) const {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // The focus may sit on a window inside the top-level one.
    while (focus != None && focus != PointerRoot && focus != root()) {
      if (focus == window) return true;
      Window root_return = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, focus, &root_return, &parent, &children, &count) == 0) return false;
      if (children) XFree(children);
      focus = parent;
    }
    return false;
  }

  // What a window manager sends for its close button.
  void close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

  // A window over the whole screen that takes the focus, as another program in front would.
  std::string cover() {
    if (cover_ == None) {
      const int screen = DefaultScreen(display_);
      cover_ = XCreateSimpleWindow(display_, root(), 0, 0, static_cast<unsigned>(DisplayWidth(display_, screen)),
                                   static_cast<unsigned>(DisplayHeight(display_, screen)), 0, 0,
                                   BlackPixel(display_, screen));
      XSelectInput(display_, cover_, StructureNotifyMask);
      XMapRaised(display_, cover_);
      XEvent event;
      do XWindowEvent(display_, cover_, StructureNotifyMask, &event);
      while (event.type != MapNotify);
    }
    XRaiseWindow(display_, cover_);
    XSetInputFocus(display_, cover_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    return R"({"ok":true})";
  }

  Display* display_;
  Window cover_ = None;
};

}  // namespace

int main() {
  Windows windows;
  if (!windows.open()) {
    std::puts(R"({"error":"cannot open the display"})");
    return 1;
  }
  std::puts(R"({"ready":true})");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::puts(windows.run(line).c_str());
    std::fflush(stdout);
  }
  return 0;
}
