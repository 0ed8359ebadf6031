// The session task's side of clipboard sync: the sequence number it shares with its watcher, the
// reassembly of the viewer's picture pieces, and the viewer's "clipboard" and "clipimage" messages put on
// this computer's clipboard by a writer task of their own. Only control sessions with a clipboard take them.
#pragma once

#include <memory>
#include <mutex>

#include "remote-host/clipboard.hpp"
#include "remote-proto/clip_image.hpp"
#include "remote-proto/control.hpp"
#include "runtime/semaphore.hpp"

namespace dovra::remote_host {

// One write of the viewer's clipboard: a text, or a picture with the text that goes with it.
struct ClipboardWrite {
  std::optional<Bytes> picture;
  std::optional<std::string> text;
};

// The viewer's newest clipboard write not yet made. The session task puts writes in without waiting, so a
// slow clipboard or a picture being decoded never holds up its other messages; the writer takes them one
// at a time. A write put while another waits replaces it: only the newest clipboard matters, so however
// fast the viewer sends, at most one write waits beside the one being made.
class PendingClipboardWrites {
 public:
  void put(ClipboardWrite write);
  // The session ended: the writer still makes what waits, then ends.
  void close();
  // The next write; none once closed with nothing waiting.
  runtime::Task<std::optional<ClipboardWrite>> next();

 private:
  std::mutex mutex_;
  std::optional<ClipboardWrite> waiting_;
  bool closed_ = false;
  runtime::Wakeup changed_;
};

struct SessionClipboard {
  std::shared_ptr<Clipboard> port;  // none: this desktop has no clipboard
  std::shared_ptr<LastClipboardSequence> last;
  remote_proto::ClipImageBuffer images;
  std::shared_ptr<PendingClipboardWrites> writes;  // none until the writer is started
};

// The session's start: the last sequence is the clipboard's number now, so that only later changes go out.
SessionClipboard start_session_clipboard(std::shared_ptr<Clipboard> port);

// The watcher of a control session; an empty handle when the session is view-only or has no clipboard.
runtime::TaskHandle start_clipboard_watcher(SessionClipboard& clipboard, runtime::Runtime& rt, bool control,
                                            StopFlag stop, std::shared_ptr<SessionChannel> peer);
// The writer of a control session with a clipboard, which makes the viewer's writes in order, storing
// the sequence number after each so that the watcher does not send it back. It ends by itself after
// end_clipboard_writes, once the last write is made.
void start_clipboard_writer(SessionClipboard& clipboard, runtime::Runtime& rt, bool control);
void end_clipboard_writes(SessionClipboard& clipboard);

// The viewer's text, when it is at most kMaxClipboardText bytes, handed to the writer.
void take_clipboard_text(SessionClipboard& clipboard, std::string text);
// One piece of the viewer's picture; at the last piece of a whole picture, the picture and the piece's
// text (when at most kMaxClipboardText bytes) are handed to the writer.
void take_clip_piece(SessionClipboard& clipboard, const remote_proto::input::ClipImage& piece);

}  // namespace dovra::remote_host
