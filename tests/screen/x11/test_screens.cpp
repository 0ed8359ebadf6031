// The screen list on X11: ids from monitor names, the primary rule and the order, sizes, picking a screen,
// and the screen-saver state, against the rules alone and against a private Xvfb.
#include <gtest/gtest.h>

#include <X11/extensions/scrnsaver.h>

#include <optional>
#include <string>
#include <vector>

#include "screen/x11/screens.hpp"
#include "screen/x11/xvfb.hpp"

namespace dovra::screen::x11 {
namespace {

using testing::MonitorSpec;
using testing::XClient;
using testing::Xvfb;

TEST(ScreenIds, TrailingDigitsOfTheName) {
  const struct {
    std::string_view name;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"DP-2", 2},           {"DISPLAY02", 2},   {"HDMI-4294967295", 4294967295u},
      {"DP-4294967296", {}}, {"screen", {}},     {"", {}},
      {"7", 7},              {"DP-1-2", 2},      {"eDP1x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_id_digits(c.name), c.id) << c.name;
  }
}

struct Placed {
  std::uint32_t id;
  bool primary;
  std::string name;
  friend bool operator==(const Placed&, const Placed&) = default;
};

std::vector<Placed> placed(const std::vector<ScreenOutput>& screens) {
  std::vector<Placed> result;
  for (const auto& s : screens) {
    result.push_back({s.id, s.primary, s.monitor.name});
  }
  return result;
}

TEST(ScreenOrder, IdsPrimaryFlagsAndOrder) {
  const struct {
    const char* what;
    std::vector<Monitor> monitors;
    std::vector<Placed> expected;
  } cases[] = {
      {"one screen at the origin", {{"DISPLAY1", 0, 0, 1920, 1080}}, {{1, true, "DISPLAY1"}}},
      {"primary before a lower id",
       {{"DISPLAY1", -1920, 0, 0, 1080}, {"DISPLAY2", 0, 0, 1920, 1080}},
       {{2, true, "DISPLAY2"}, {1, false, "DISPLAY1"}}},
      {"names without a usable number count every screen before them",
       {{"HDMI-A", 0, 0, 800, 600}, {"DP-3", 800, 0, 1600, 600}, {"DP-99999999999", 1600, 0, 2400, 600}},
       {{1000, true, "HDMI-A"}, {3, false, "DP-3"}, {1002, false, "DP-99999999999"}}},
      {"mirrored screens are all primary, by id",
       {{"DP-5", 0, 0, 800, 600}, {"DP-3", 0, 0, 800, 600}},
       {{3, true, "DP-3"}, {5, true, "DP-5"}}},
      {"equal ids keep the server's order",
       {{"HDMI-1", 10, 0, 800, 600}, {"DP-1", 900, 0, 800, 600}},
       {{1, false, "HDMI-1"}, {1, false, "DP-1"}}},
      {"no screen at the origin", {{"DP-4", 100, 50, 900, 650}}, {{4, false, "DP-4"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placed(arrange_screens(c.monitors)), c.expected) << c.what;
  }
}

TEST(ScreenOrder, InvertedRectangleHasNoSize) {
  const ScreenOutput screen{{"DP-1", 100, 100, 50, 300}, 1, false};
  EXPECT_EQ(screen_info(screen), (ScreenInfo{1, 0, 200}));
}

class ScreensOnXvfb : public ::testing::Test {
 protected:
  Xvfb server_{1280, 720};
};

TEST_F(ScreensOnXvfb, ListsTheMonitorsInOrder) {
  ASSERT_TRUE(server_.running());
  const struct {
    const char* what;
    std::vector<MonitorSpec> monitors;
    std::vector<ScreenInfo> expected;
  } layouts[] = {
      {"the server's own output, named without a number", {}, {{1000, 1280, 720}}},
      {"two monitors side by side, the primary one with the higher id",
       {{"DP-2", 0, 0, 800, 600}, {"DP-1", 800, 0, 480, 720}},
       {{2, 800, 600}, {1, 480, 720}}},
  };
  XClient client;
  for (const auto& layout : layouts) {
    if (!layout.monitors.empty()) {
      client.set_monitors(layout.monitors);
    }
    auto screens = list_screens();
    ASSERT_TRUE(screens.ok()) << screens.error();
    EXPECT_EQ(*screens, layout.expected) << layout.what;
  }
}

TEST_F(ScreensOnXvfb, FindsAScreenById) {
  ASSERT_TRUE(server_.running());
  XClient client;
  client.set_monitors({{"DP-2", 0, 0, 800, 600}, {"DP-1", 800, 0, 480, 720}});

  auto second = find_screen(1);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->monitor.name, "DP-1");
  EXPECT_EQ(second->monitor.left, 800);
  EXPECT_EQ(second->monitor.right, 1280);

  auto first = find_screen(std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->id, 2u);

  auto missing = find_screen(7);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "that screen is not there any more");
}

TEST_F(ScreensOnXvfb, ScreenSaverCountsAsTheSecureDesktop) {
  ASSERT_TRUE(server_.running());
  XClient client;
  EXPECT_FALSE(secure_desktop_active());
  XForceScreenSaver(client.display(), ScreenSaverActive);
  XSync(client.display(), False);
  EXPECT_TRUE(secure_desktop_active());
  XForceScreenSaver(client.display(), ScreenSaverReset);
  XSync(client.display(), False);
  EXPECT_FALSE(secure_desktop_active());
}

TEST(ScreensWithoutServer, ListingFailsWithTheReason) {
  // A display number no server can hold.
  setenv("DISPLAY", ":65000", 1);
  auto screens = list_screens();
  ASSERT_FALSE(screens.ok());
  EXPECT_EQ(screens.error(),
            "the X server did not list the screens (cannot open display \":65000\" (0x00000000))");
  EXPECT_FALSE(secure_desktop_active());
}

}  // namespace
}  // namespace dovra::screen::x11
