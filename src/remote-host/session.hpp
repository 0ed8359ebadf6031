// The session task: one accepted session from its first picture to its end. It greets the viewer,
// starts the video sender and keep-awake, then serves a one-second tick and the viewer's control
// messages until the session ends, and ends it.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "remote-host/ports.hpp"
#include "remote-host/sink.hpp"
#include "remote-host/slot.hpp"
#include "runtime/queue.hpp"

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

// Room for the viewer's messages between the reader task and the session task. A session task that
// falls behind stops the reader once this is full, and the peer's receive loop behind it.
inline constexpr std::size_t kInboxRoom = 64;

// Moves the viewer's messages into the inbox until the channel ends or the inbox is gone; the inbox then
// ends once drained. The session task takes from the inbox without ever cancelling a receive (a cancelled
// receive could lose the message it had just taken).
runtime::Task<void> read_viewer(std::shared_ptr<SessionChannel> peer, runtime::Sender<Bytes> inbox);

// The one-second tick: the first at once; a late tick is taken at once and the next follows a whole
// period after it, so missed ticks never come in a burst.
struct SessionTicker {
  explicit SessionTicker(runtime::Clock::duration every) : period(every), next(runtime::Clock::now()) {}
  runtime::Clock::duration period;
  runtime::Clock::time_point next;
};

// One wait for whichever comes first, the tick or the viewer's next message. When both are ready a fair
// coin picks, so neither starves the other; the one not picked stays ready for the next wait.
runtime::Task<Selected> session_select(SessionTicker& tick, runtime::Receiver<Bytes>& inbox, std::minstd_rand& coin);

// The trimmed chat line when it is 1 to kMaxChatBytes bytes long.
std::optional<std::string> chat_line(std::string_view text);

}  // namespace dovra::remote_host
