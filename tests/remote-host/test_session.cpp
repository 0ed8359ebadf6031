// The session task over fakes: greeting, input by session kind, the bitrate rule, display choice, screen
// changes, the lock-screen notice and every way the task ends.
#include <gtest/gtest.h>

#include "remote-host/session_fixture.hpp"
#include "remote-host/video.hpp"
#include "remote/webrtc.hpp"

namespace dovra::test {
namespace {

// The fake desktop's two screens, with screen 1 current; the greeting ends with this list.
constexpr const char* kDisplaysOfTwo =
    R"({"t":"displays","list":[{"id":1,"w":1920,"h":1080},{"id":2,"w":1280,"h":1024}],"current":1})";

// The greeting is hello, mode, screen and display list, in that order. Capture starts on screen 1
// at 1920x1080, 30 frames and 4000000, and the desktop is kept awake.
TEST_F(SessionTest, GreetsWithHelloModeScreenAndDisplaysInOrder) {
  start_greeted(true);
  EXPECT_EQ(channel->sent.lines(), (std::vector<std::string>{R"({"t":"hello","os":"linux"})",
                                                             R"({"t":"mode","control":true})",
                                                             R"({"t":"screen","w":1920,"h":1080})", kDisplaysOfTwo}));
  EXPECT_EQ(desktop.captures.lines(), std::vector<std::string>{"capture 1 1920x1080@30 4000000"});
  EXPECT_TRUE(desktop.awake->wait_for_line("reset"));
}

// With no screen list, the primary screen is captured, the list is empty and the current id is 0.
TEST_F(SessionTest, WithoutAScreenListCapturesThePrimaryScreenAndListsNothing) {
  desktop.set_screens({});
  start_greeted(false);
  const auto lines = channel->sent.lines();
  EXPECT_EQ(lines[1], R"({"t":"mode","control":false})");
  EXPECT_EQ(lines[3], R"({"t":"displays","list":[],"current":0})");
  EXPECT_EQ(desktop.captures.lines(), std::vector<std::string>{"capture primary 1920x1080@30 4000000"});
}

// When screen 1 cannot be captured at the start, the viewer gets only the bye with that text and
// then the close, and the slot empties.
TEST_F(SessionTest, CaptureFailureAtTheStartEndsTheSessionWithoutAGreeting) {
  desktop.failing = {1};
  start(true);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(host->events.wait_for_line(ended_event("screen 1 cannot be captured", false)));
  ASSERT_TRUE(channel->sent.wait_for_line("close"));
  EXPECT_EQ(channel->sent.lines(),
            (std::vector<std::string>{R"({"t":"bye","reason":"screen 1 cannot be captured"})", "close"}));
  EXPECT_FALSE(host->slot.active());
}

class InputBySessionKind : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InputBySessionKind, PointerAndKeysReachTheDesktopOnlyInAControlSession) {
  const bool control = GetParam();
  start_greeted(control);
  for (const char* message :
       {R"({"t":"move","x":0.5,"y":0.5})", R"({"t":"down","x":0.5,"y":0.5,"b":0})", R"({"t":"up","x":0.5,"y":0.5,"b":0})",
        R"({"t":"scroll","x":0.5,"y":0.5,"dx":0,"dy":100})", R"({"t":"key","code":"KeyA","down":true})"})
    channel->push(message);
  // Sent last, so the five input messages before it were handled by the time it was; only a
  // control session passes them to the desktop.
  handled(R"(["keyframe"])");
  EXPECT_EQ(desktop.injected.lines().size(), control ? 5u : 0u);
  if (control) {
    // The injected event names the captured screen.
    EXPECT_EQ(desktop.injected.lines().front(), "screen 1 kind 0");
  }
}

// A blank chat line shows nothing, and the other line is trimmed of its no-break space and
// newline. The main window is raised once, just before the line is shown.
TEST_P(InputBySessionKind, ChatIsTrimmedAndTakenInEverySession) {
  start_greeted(GetParam());
  channel->push(R"({"t":"chat","text":"   "})");
  channel->push(R"({"t":"chat","text":"\u00a0 hello there \n"})");
  ASSERT_TRUE(host->events.wait_for_line(R"(remote-chat {"from":"them","text":"hello there"})"));
  const auto events = host->events.lines();
  // The window is raised before the line is shown, and the blank line showed nothing.
  EXPECT_EQ(events[events.size() - 2], "show-main-window");
  EXPECT_EQ(std::count(events.begin(), events.end(), "show-main-window"), 1);
}

INSTANTIATE_TEST_SUITE_P(ViewOnlyAndControl, InputBySessionKind, ::testing::Bool());

TEST_F(SessionTest, PictureAndQualityFollowTheBitrateRuleAndAskForAKeyframe) {
  start_greeted(false);
  struct Step {
    const char* message;
    std::uint32_t bitrate;
  };
  // The steps trace the rule: level 7 gives 8000000, and turning on the relay caps it at 2000000.
  // Level 0 gives 1500000, under the cap, and level 1 on the relay is capped to 2000000. Turning
  // the relay off gives level 1 its 4000000, and level 2 gives 8000000. Every step also asks for a
  // keyframe.
  const Step steps[] = {
      {R"({"t":"picture","level":7})", 8'000'000}, {R"({"t":"quality","relay":true})", 2'000'000},
      {R"({"t":"picture","level":0})", 1'500'000}, {R"({"t":"picture","level":1})", 2'000'000},
      {R"({"t":"quality","relay":false})", 4'000'000}, {R"({"t":"picture","level":2})", 8'000'000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    desktop.last_sink->keyframe->store(false);
    handled(step.message);
    EXPECT_EQ(desktop.shared()->bitrate.load(), step.bitrate);
    EXPECT_TRUE(desktop.last_sink->keyframe->load());
  }
  desktop.last_sink->keyframe->store(false);
  handled(R"({"t":"keyframe"})");
  EXPECT_TRUE(desktop.last_sink->keyframe->load());
  // A picture-loss request in the viewer's RTCP does the same as the message.
  desktop.last_sink->keyframe->store(false);
  video->request_keyframe();
  EXPECT_TRUE(desktop.last_sink->keyframe->load());
  // None of these changes started a new capture.
  EXPECT_EQ(desktop.captures.lines().size(), 1u);
}

TEST(SessionBitrate, LevelsAndTheRelayCap) {
  struct Case {
    std::uint8_t level;
    bool relay;
    std::uint32_t bitrate;
  };
  // Levels above 2, such as 200, give the rate of level 2, and the relay caps every level at
  // 2000000, which leaves level 0's 1500000 unchanged.
  const Case cases[] = {{0, false, 1'500'000}, {1, false, 4'000'000}, {2, false, 8'000'000}, {200, false, 8'000'000},
                        {0, true, 1'500'000},  {1, true, 2'000'000},  {2, true, 2'000'000}};
  for (const auto& c : cases) EXPECT_EQ(remote_host::session_bitrate(c.level, c.relay), c.bitrate) << int(c.level);
}

TEST_F(SessionTest, DisplayChoiceSwitchesOnlyToAnotherListedScreen) {
  struct Case {
    const char* message;
    std::vector<std::string> sent;
    std::size_t captures;
  };
  // Choosing the current screen or an id that is not listed sends nothing and captures nothing.
  // Choosing screen 2 sends its size and the list with 2 as current, and captures once more.
  const Case cases[] = {
      {R"({"t":"display","id":1})", {}, 1},
      {R"({"t":"display","id":9})", {}, 1},
      {R"({"t":"display","id":2})",
       {R"({"t":"screen","w":1280,"h":1024})",
        R"({"t":"displays","list":[{"id":1,"w":1920,"h":1080},{"id":2,"w":1280,"h":1024}],"current":2})"},
       2},
  };
  start_greeted(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto before = channel->sent.lines().size();
    handled(c.message);
    const auto lines = channel->sent.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.sent);
    EXPECT_EQ(desktop.captures.lines().size(), c.captures);
  }
  EXPECT_EQ(desktop.captures.lines().back(), "capture 2 1920x1080@30 4000000");
  handled(R"({"t":"move","x":0.1,"y":0.1})");
  // Input now goes to screen 2.
  EXPECT_EQ(desktop.injected.lines().back(), "screen 2 kind 0");
}

// Screen 2 fails, so the host captures screen 1 again (three captures in all) and tells the viewer
// screen 1's size and list once more.
TEST_F(SessionTest, AScreenThatCannotBeCapturedFallsBackToTheCurrentOne) {
  desktop.failing = {2};
  start_greeted(true);
  handled(R"({"t":"display","id":2})");
  EXPECT_EQ(sent_after_greeting(), (std::vector<std::string>{R"({"t":"screen","w":1920,"h":1080})", kDisplaysOfTwo}));
  EXPECT_EQ(desktop.captures.lines().size(), 3u);
}

// When the fallback to screen 1 fails too, the session ends with screen 1's text, and the desktop
// is released.
TEST_F(SessionTest, AFailedSwitchEndsTheSessionWithItsText) {
  start_greeted(true);
  desktop.failing = {1, 2};
  channel->push(R"({"t":"display","id":2})");
  ASSERT_TRUE(finished());
  EXPECT_TRUE(host->events.wait_for_line(ended_event("screen 1 cannot be captured", false)));
  ASSERT_TRUE(channel->sent.wait_for_line("close"));
  EXPECT_EQ(sent_after_greeting().front(), R"({"t":"bye","reason":"screen 1 cannot be captured"})");
  EXPECT_TRUE(desktop.awake->wait_for_line("released"));
}

// The changed flag makes the host capture again and send the new size and list; 6 lines are the
// four of the greeting plus these two.
TEST_F(SessionTest, AChangedScreenIsCapturedAgainAndAnnouncedWithTheNewList) {
  start_greeted(true);
  desktop.set_screens({{1, 1600, 900}});
  desktop.shared()->changed.store(true);
  ASSERT_TRUE(channel->sent.wait_for_count(6));
  EXPECT_EQ(sent_after_greeting(),
            (std::vector<std::string>{R"({"t":"screen","w":1600,"h":900})",
                                      R"({"t":"displays","list":[{"id":1,"w":1600,"h":900}],"current":1})"}));
  EXPECT_EQ(desktop.captures.lines().back(), "capture 1 1920x1080@30 4000000");
}

TEST_F(SessionTest, TheLockScreenNoticeGoesOutOnEveryChange) {
  desktop.secure = true;
  start_greeted(false);
  ASSERT_TRUE(channel->sent.wait_for_count(5));
  desktop.secure = false;
  ASSERT_TRUE(channel->sent.wait_for_count(6));
  EXPECT_EQ(sent_after_greeting(), (std::vector<std::string>{R"({"t":"notice","kind":"secure_desktop","on":true})",
                                                             R"({"t":"notice","kind":"secure_desktop","on":false})"}));
}

// The viewer's messages end: it closed its channel, or the channel gave up on a viewer that sent faster than
// the host reads, whose text is then the reason.
class ChannelEnd : public SessionTest, public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(ChannelEnd, EndsTheSessionWithTheChannelsFaultOrTheUsualText) {
  // A plain hang-up carries no text, so the usual "the session ended" is the reason; an overrun
  // gives the channel's text.
  const std::string reason = GetParam().value_or("the session ended");
  start_greeted(true);
  channel->hang_up(GetParam());
  ASSERT_TRUE(finished());
  EXPECT_TRUE(host->events.wait_for_line(ended_event(reason, false)));
  ASSERT_TRUE(channel->sent.wait_for_line("close"));
  EXPECT_EQ(sent_after_greeting(),
            (std::vector<std::string>{R"({"t":"bye","reason":")" + reason + R"("})", "close"}));
  EXPECT_TRUE(desktop.awake->wait_for_line("released"));
  EXPECT_FALSE(host->slot.active());
}

INSTANTIATE_TEST_SUITE_P(ClosedOrOverrun, ChannelEnd,
                         ::testing::Values(std::nullopt, std::string(remote::kChannelOverrunText)));

// Ending from this side sets the stop flag at once, and the ended event says it ended here. The
// viewer gets the bye before the close, and the session bar closes once with one session event.
TEST_F(SessionTest, EndingHereSaysByeBeforeClosingAndStopsTheTask) {
  start_greeted(true);
  remote_host::end_session(*host->context, "the person at the other computer ended the session", true);
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(host->events.wait_for_line(ended_event("the person at the other computer ended the session", true)));
  ASSERT_TRUE(finished(5s));
  ASSERT_TRUE(channel->sent.wait_for_line("close"));
  EXPECT_EQ(sent_after_greeting(),
            (std::vector<std::string>{R"({"t":"bye","reason":"the person at the other computer ended the session"})",
                                      "close"}));
  const auto events = host->events.lines();
  EXPECT_EQ(std::count(events.begin(), events.end(), "session-bar closed"), 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("remote-session"); }),
            1);
}

// The first task is still ending when a newer session fills the slot. Because the slot is emptied
// only for the matching stop flag, the late end leaves the newer session active and its flag
// unset, and only a second end_session removes it.
TEST_F(SessionTest, AnOldTaskEndingLateLeavesANewerSessionAlone) {
  start_greeted(true);
  remote_host::end_session(*host->context, "first", true);
  auto newer_stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(host->slot.fill(remote_host::ActiveSession{"Next", newer_stop, std::make_shared<FakeChannel>(), nullptr, false}));
  ASSERT_TRUE(finished(5s));
  EXPECT_TRUE(host->slot.active());
  EXPECT_FALSE(newer_stop->load());
  remote_host::end_session(*host->context, "second", true);
  EXPECT_FALSE(host->slot.active());
}

// The slot refuses a second session while one is held. take_own succeeds only with the held
// session's own stop flag and empties the slot, so a later take finds nothing.
TEST(SessionSlot, HoldsOneSessionAtATime) {
  remote_host::SessionSlot slot;
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(slot.fill({"A", first, nullptr, nullptr, true}));
  EXPECT_FALSE(slot.fill({"B", second, nullptr, nullptr, false}));
  EXPECT_EQ(slot.view()->name, "A");
  EXPECT_FALSE(slot.take_own(second).has_value());
  EXPECT_TRUE(slot.take_own(first).has_value());
  EXPECT_FALSE(slot.take().has_value());
}

TEST(ChatLine, TrimsUnicodeWhiteSpaceAndLimitsTheLength) {
  struct Case {
    std::string text;
    std::optional<std::string> line;
  };
  // Trimming removes Unicode white space such as U+3000. The limit of 4000 counts bytes after
  // trimming: 1999 "a" plus the two-byte é is accepted, and 3999 "a" plus é, 4001 bytes, is
  // refused like 4001 "a".
  const Case cases[] = {
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {" hi ", "hi"},
      {std::string(4000, 'a'), std::string(4000, 'a')},
      {" " + std::string(4000, 'a') + " ", std::string(4000, 'a')},
      {std::string(4001, 'a'), std::nullopt},
      {std::string(1999, 'a') + "\u00e9", std::string(1999, 'a') + "\u00e9"},
      {std::string(3999, 'a') + "\u00e9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_host::chat_line(c.text), c.line) << c.text.size();
}

}  // namespace
}  // namespace dovra::test
