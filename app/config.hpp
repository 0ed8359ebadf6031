// The application's fixed configuration, built in and the same on every run: names, version, the content
// security policy of its pages and the geometry of its two windows. Nothing here is read from a file.
#pragma once

namespace dovra::app::config {

inline constexpr const char* kProductName = "Dovra Remote";
inline constexpr const char* kVersion = "1.1.2";
inline constexpr const char* kIdentifier = "com.dovrateam.dovraremote";
inline constexpr const char* kPackageName = "dovra-remote-app";
inline constexpr const char* kDescription =
    "Dovra Remote: let someone you trust see or control this computer, after you accept";

// The page loads only what the program carries. connect-src keeps the two local IPC origins the page
// was written against; nothing on this platform listens there.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost";

// The pages' own origin: a scheme only this program serves, from the files built into it.
inline constexpr const char* kScheme = "app";
inline constexpr const char* kOrigin = "app://localhost";
inline constexpr const char* kMainPage = "app://localhost/index.html";
inline constexpr const char* kSessionBarPage = "app://localhost/index.html?sessionbar=1";
// The windows' labels, also their X window roles, by which tools and tests tell the two apart.
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kSessionBarLabel = "sessionbar";
// Where the built page lives inside the program's resources.
inline constexpr const char* kWebResourcePrefix = "/com/dovrateam/dovraremote/web";

// The licence texts of everything the program carries, beside the program or in the install's share folder.
inline constexpr const char* kLicenceFile = "THIRD-PARTY-LICENSES.txt";

// Switches of the window toolkit and the web engine, set for the program and the web processes it starts
// unless the person set them already. The pages are a few static panels: painted on the processor they
// look the same, while a GL compositor costs each process tens of megabytes and, on a software renderer,
// a second of start-up; without it the buffer sharing it would use need not be set up either; GTK then
// sets up no GL for its windows; and the pages' scripts, all the program's own, run without a JIT, which
// saves memory and leaves no writable code. The programs the person opens from the application do not
// inherit them.
struct EnvironmentSwitch {
  const char* name;
  const char* value;
};
inline constexpr EnvironmentSwitch kEngineSwitches[] = {
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"GDK_GL", "disable"},
    {"JSC_useJIT", "0"},
};

struct WindowSize {
  int width;
  int height;
};

inline constexpr WindowSize kMainWindowSize{440, 660};
inline constexpr WindowSize kMainWindowMinimum{400, 600};
inline constexpr WindowSize kSessionBarSize{460, 46};
// The bar sits this far below the top of the primary monitor, centred across it.
inline constexpr int kSessionBarTop = 34;

}  // namespace dovra::app::config
