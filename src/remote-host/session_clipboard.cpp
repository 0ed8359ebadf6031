// The session task's clipboard branches, and the writer task that puts the viewer's clipboard here.
#include "remote-host/session_clipboard.hpp"

namespace dovra::remote_host {
namespace {

runtime::Task<void> write_viewer_clipboard(std::shared_ptr<PendingClipboardWrites> writes,
                                           std::shared_ptr<Clipboard> port,
                                           std::shared_ptr<LastClipboardSequence> last, runtime::Runtime& rt) {
  for (;;) {
    auto write = co_await writes->next();
    if (!write) co_return;
    if (write->picture) {
      co_await write_clipboard_image(*port, rt, std::move(*write->picture), std::move(write->text));
    } else {
      co_await write_clipboard_text(*port, std::move(write->text).value_or(std::string()));
    }
    last->set(port->sequence().number);
  }
}

}  // namespace

void PendingClipboardWrites::put(ClipboardWrite write) {
  std::optional<ClipboardWrite> replaced;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    replaced = std::exchange(waiting_, std::move(write));
  }
  // A replaced picture (up to 40 MiB) is let go here, outside the lock.
  replaced.reset();
  changed_.notify();
}

void PendingClipboardWrites::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify();
}

runtime::Task<std::optional<ClipboardWrite>> PendingClipboardWrites::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_) co_return std::exchange(waiting_, std::nullopt);
      if (closed_) co_return std::nullopt;
    }
    co_await changed_.wait();
  }
}

SessionClipboard start_session_clipboard(std::shared_ptr<Clipboard> port) {
  const std::uint32_t now = port ? port->sequence().number : 0;
  return SessionClipboard{std::move(port), std::make_shared<LastClipboardSequence>(now), {}, nullptr};
}

runtime::TaskHandle start_clipboard_watcher(SessionClipboard& clipboard, runtime::Runtime& rt, bool control,
                                            StopFlag stop, std::shared_ptr<SessionChannel> peer) {
  if (!control || !clipboard.port) return {};
  return rt.spawn(watch_clipboard(std::move(stop), clipboard.last, std::move(peer), clipboard.port, rt));
}

void start_clipboard_writer(SessionClipboard& clipboard, runtime::Runtime& rt, bool control) {
  if (!control || !clipboard.port || clipboard.writes) return;
  clipboard.writes = std::make_shared<PendingClipboardWrites>();
  rt.spawn(write_viewer_clipboard(clipboard.writes, clipboard.port, clipboard.last, rt));
}

void end_clipboard_writes(SessionClipboard& clipboard) {
  if (clipboard.writes) clipboard.writes->close();
}

void take_clipboard_text(SessionClipboard& clipboard, std::string text) {
  if (!clipboard.writes || text.size() > kMaxClipboardText) return;
  clipboard.writes->put(ClipboardWrite{std::nullopt, std::move(text)});
}

void take_clip_piece(SessionClipboard& clipboard, const remote_proto::input::ClipImage& piece) {
  if (!clipboard.writes) return;
  auto picture = remote_proto::add_clip_piece(clipboard.images, piece.data, piece.last);
  if (!picture) return;
  std::optional<std::string> text;
  if (piece.text.size() <= kMaxClipboardText) text = piece.text;
  clipboard.writes->put(ClipboardWrite{std::move(*picture), std::move(text)});
}

}  // namespace dovra::remote_host
