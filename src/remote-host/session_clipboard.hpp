// The session task's side of clipboard sync: the sequence number it shares with its watcher, the
// reassembly of the viewer's picture pieces, and the viewer's "clipboard" and "clipimage" messages put on
// this computer's clipboard. Only control sessions with a clipboard take them.
#pragma once

#include <memory>

#include "remote-host/clipboard.hpp"
#include "remote-proto/clip_image.hpp"
#include "remote-proto/control.hpp"

namespace dovra::remote_host {

struct SessionClipboard {
  std::shared_ptr<Clipboard> port;  // none: this desktop has no clipboard
  std::shared_ptr<LastClipboardSequence> last;
  remote_proto::ClipImageBuffer images;
};

// The session's start: the last sequence is the clipboard's number now, so that only later changes go out.
SessionClipboard start_session_clipboard(std::shared_ptr<Clipboard> port);

// The watcher of a control session; an empty handle when the session is view-only or has no clipboard.
runtime::TaskHandle start_clipboard_watcher(SessionClipboard& clipboard, runtime::Runtime& rt, bool control,
                                            StopFlag stop, std::shared_ptr<SessionChannel> peer);

// The viewer's text, when it is at most kMaxClipboardText bytes; the sequence number after the write is
// stored, so that the watcher does not send it back.
runtime::Task<void> take_clipboard_text(SessionClipboard& clipboard, std::string text);
// One piece of the viewer's picture; at the last piece of a whole picture, the picture and the piece's
// text (when at most kMaxClipboardText bytes) go on the clipboard and the sequence number is stored.
runtime::Task<void> take_clip_piece(SessionClipboard& clipboard, runtime::Runtime& rt,
                                    const remote_proto::input::ClipImage& piece);

}  // namespace dovra::remote_host
