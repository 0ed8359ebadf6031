// What a session needs from the world around it, as small interfaces: the viewer's channel, the video
// track, the desktop (screens, capture, input, keep-awake) and the clipboard. The real ones wrap the WebRTC
// peer and the platform backends; tests put fakes in their place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote-proto/control.hpp"
#include "remote/errors.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "screen/capture.hpp"
#include "screen/frame_sink.hpp"
#include "screen/injector.hpp"
#include "screen/screens.hpp"
#include "sync-proto/result.hpp"

namespace dovra::remote {
class Peer;
class VideoTrack;
}  // namespace dovra::remote

namespace dovra::remote_host {

using Bytes = std::vector<std::uint8_t>;

// The viewer's data channel.
class SessionChannel {
 public:
  virtual ~SessionChannel() = default;
  // One binary message.
  virtual runtime::Task<Result<void, remote::RemoteError>> send(std::span<const std::uint8_t> bytes) = 0;
  // The next message; none once the channel has closed. Cancelling the wait loses no message.
  virtual runtime::Task<std::optional<Bytes>> recv() = 0;
  // Why the messages ended before the viewer closed the channel (it sent more than the host could read);
  // none otherwise. Asked once recv yielded none.
  virtual std::optional<std::string> fault() const = 0;
  // Bytes sent but still waiting in the channel's buffer; 0 when the stack cannot say.
  virtual runtime::Task<std::uint64_t> buffered_amount() = 0;
  // Bytes sent that the viewer has not acknowledged yet; none when the stack cannot see its
  // acknowledgements or heard none for a while though bytes wait.
  virtual std::optional<std::uint64_t> unacknowledged() { return std::nullopt; }
  // Changes at each acknowledgement from the viewer; subscribed before `unacknowledged` is read, it misses
  // none. None when the stack cannot see them.
  virtual std::optional<runtime::WatchReceiver<std::uint64_t>> acknowledgements() { return std::nullopt; }
  // Closes the channel and the connection, ignoring failures.
  virtual runtime::Task<void> close() = 0;
};

// The session's screen video track.
class VideoOut {
 public:
  virtual ~VideoOut() = default;
  virtual runtime::Task<Result<void, remote::RemoteError>> write(std::span<const std::uint8_t> picture,
                                                                 std::chrono::nanoseconds duration) = 0;
  // From now on the viewer's requests for a full picture (picture loss, full intra) set `keyframe`, from
  // whatever thread the stack reports them on.
  virtual void forward_keyframe_requests(std::shared_ptr<std::atomic<bool>> keyframe) = 0;
};

// Plays pointer, wheel and key events, bound to one screen; nothing reaches the desktop while the secure
// desktop is in front. Dropping it lets go of every key and button it still holds.
class InputTarget {
 public:
  virtual ~InputTarget() = default;
  virtual void inject(const screen::InputEvent& event) = 0;
};

// Keeps the system and its display from idling while a session runs.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Resets the idle timers once.
  virtual void reset_idle() = 0;
};

// One format the clipboard offers, named as the platform names it (a MIME type or an X11 target), and its
// bytes.
struct ClipboardEntry {
  std::string format;
  Bytes bytes;
};

struct ClipboardSequence {
  // Raised on every change of the clipboard's owner, this program's own writes included.
  std::uint32_t number = 0;
  // The latest change was a write through this port: what the clipboard holds came from here.
  bool written_here = false;
};

// The desktop's clipboard. Called from runtime tasks; no call holds a thread of the runtime while the
// platform answers, and each gives up after a deadline of its implementation's.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual ClipboardSequence sequence() = 0;
  // The formats on offer now; none when the clipboard is empty or did not answer in time.
  virtual runtime::Task<std::vector<std::string>> formats() = 0;
  // One format's bytes; none when it is not on offer or did not come in time.
  virtual runtime::Task<std::optional<Bytes>> read_format(std::string format) = 0;
  // Takes the clipboard and offers these entries, in this order (no entries: an empty clipboard). Returns
  // once sequence() counts this change, or when the change cannot be made or counted in time.
  virtual runtime::Task<void> set_data(std::vector<ClipboardEntry> entries) = 0;
};

// The desktop a session shows. Called from runtime tasks; implementations keep no per-thread state.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Result<std::vector<screen::ScreenInfo>, std::string> list_screens() = 0;
  virtual bool secure_desktop_active() = 0;
  virtual Result<screen::ScreenCapture, std::string> start_capture(std::optional<std::uint32_t> screen,
                                                                   std::uint64_t max_width, std::uint64_t max_height,
                                                                   std::uint32_t frame_rate, std::uint32_t bitrate,
                                                                   std::shared_ptr<std::atomic<bool>> keyframe,
                                                                   screen::FrameSink sink) = 0;
  virtual std::unique_ptr<InputTarget> bind_injector(std::optional<std::uint32_t> screen) = 0;
  // Held for the whole session: while it lives the screen saver stays suspended.
  virtual std::unique_ptr<KeepAwake> keep_awake() = 0;
};

std::shared_ptr<SessionChannel> peer_channel(std::shared_ptr<remote::Peer> peer);
std::shared_ptr<VideoOut> track_video(std::shared_ptr<remote::VideoTrack> track);

}  // namespace dovra::remote_host
