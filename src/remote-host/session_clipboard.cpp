// The session task's clipboard branches.
#include "remote-host/session_clipboard.hpp"

namespace dovra::remote_host {

SessionClipboard start_session_clipboard(std::shared_ptr<Clipboard> port) {
  const std::uint32_t now = port ? port->sequence().number : 0;
  return SessionClipboard{std::move(port), std::make_shared<LastClipboardSequence>(now), {}};
}

runtime::TaskHandle start_clipboard_watcher(SessionClipboard& clipboard, runtime::Runtime& rt, bool control,
                                            StopFlag stop, std::shared_ptr<SessionChannel> peer) {
  if (!control || !clipboard.port) return {};
  return rt.spawn(watch_clipboard(std::move(stop), clipboard.last, std::move(peer), clipboard.port, rt));
}

runtime::Task<void> take_clipboard_text(SessionClipboard& clipboard, std::string text) {
  if (!clipboard.port || text.size() > kMaxClipboardText) co_return;
  co_await write_clipboard_text(*clipboard.port, std::move(text));
  clipboard.last->set(clipboard.port->sequence().number);
}

runtime::Task<void> take_clip_piece(SessionClipboard& clipboard, runtime::Runtime& rt,
                                    const remote_proto::input::ClipImage& piece) {
  if (!clipboard.port) co_return;
  auto picture = remote_proto::add_clip_piece(clipboard.images, piece.data, piece.last);
  if (!picture) co_return;
  std::optional<std::string> text;
  if (piece.text.size() <= kMaxClipboardText) text = piece.text;
  co_await write_clipboard_image(*clipboard.port, rt, std::move(*picture), std::move(text));
  clipboard.last->set(clipboard.port->sequence().number);
}

}  // namespace dovra::remote_host
