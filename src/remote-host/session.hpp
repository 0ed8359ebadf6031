// The session task: one accepted session from its first picture to its end. It greets the viewer,
// starts the video sender and keep-awake, then serves a one-second tick and the viewer's control
// messages until the session ends, and ends it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "remote-host/ports.hpp"
#include "remote-host/sink.hpp"
#include "remote-host/slot.hpp"
#include "runtime/semaphore.hpp"

namespace dovra::remote_host {

inline constexpr const char* kSessionEndedText = "the session ended";
// What the greeting tells the viewer about this computer.
inline constexpr const char* kHostOs = "linux";
// A chat line longer than this (bytes, after trimming) is not taken; it matches the viewer's own limit.
inline constexpr std::size_t kMaxChatBytes = 4000;
// Screen changes, the lock-screen notice and the stop flag are looked at this often.
inline constexpr auto kSessionTick = std::chrono::seconds(1);

struct SessionArgs {
  std::shared_ptr<SessionContext> context;
  std::shared_ptr<SessionSink> sink;
  std::shared_ptr<SessionChannel> peer;
  std::shared_ptr<VideoOut> video;
  StopFlag stop;
  bool control = false;
};

runtime::Task<void> run_session(SessionArgs args);

struct SessionTick {};
struct ChannelClosed {};
using Selected = std::variant<SessionTick, Bytes, ChannelClosed>;

// The viewer's messages as the reader task takes them off the channel, for the session task to pick up
// without ever cancelling a receive (a cancelled receive could lose the message it had just taken).
class SessionInbox {
 public:
  void push(Bytes message);
  void close();
  // True when a message waits or the channel has closed.
  bool ready() const;
  // The next message, ChannelClosed once closed and drained, or nothing yet.
  std::optional<std::variant<Bytes, ChannelClosed>> try_take();
  // Ends when something may have arrived since the last take; may end for nothing.
  runtime::Task<void> arrived() { return ready_.wait(); }

 private:
  mutable std::mutex mutex_;  // guards messages_ and closed_
  std::deque<Bytes> messages_;
  bool closed_ = false;
  runtime::Wakeup ready_;
};

// Moves the viewer's messages into the inbox until the channel ends, then closes the inbox.
runtime::Task<void> read_viewer(std::shared_ptr<SessionChannel> peer, std::shared_ptr<SessionInbox> inbox);

// The one-second tick: the first at once; a late tick is taken at once and the next follows a whole
// period after it, so missed ticks never come in a burst.
struct SessionTicker {
  explicit SessionTicker(runtime::Clock::duration every) : period(every), next(runtime::Clock::now()) {}
  runtime::Clock::duration period;
  runtime::Clock::time_point next;
};

// One wait for whichever comes first, the tick or the viewer's next message. When both are ready a fair
// coin picks, so neither starves the other; the one not picked stays ready for the next wait.
runtime::Task<Selected> session_select(SessionTicker& tick, SessionInbox& inbox, std::minstd_rand& coin);

// The trimmed chat line when it is 1 to kMaxChatBytes bytes long.
std::optional<std::string> chat_line(std::string_view text);

}  // namespace dovra::remote_host
