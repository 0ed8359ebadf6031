// Receiving the viewer's files: the refusals at the start, the pieces, the end and the cancellations.
#include "remote-host/incoming_files.hpp"

#include "remote-proto/text.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::remote_host {
namespace {

namespace in = remote_proto::input;
namespace out = remote_proto::output;

}  // namespace

ReceiveFolderResult require_downloads_dir(const DownloadsFinder& find) {
  // A finder that is empty and a finder that returns null both give the same "no Downloads folder"
  // failure.
  auto folder = find ? find() : nullptr;
  if (!folder) return fail(std::string(kNoDownloadsFolderText));
  return folder;
}

Result<remote_proto::FileReceiver, std::string> begin_receive_in(ReceiveFolderResult folder, std::string_view name,
                                                                 std::uint64_t size) {
  // The folder's failure text is passed on unchanged, so the viewer is refused with the reason the
  // folder gave.
  if (!folder) return fail(folder.error());
  return remote_proto::begin_receive(std::move(*folder), name, size);
}

runtime::Task<bool> IncomingFiles::take(const remote_proto::Input& input) {
  if (const auto* file = std::get_if<in::File>(&input)) {
    co_await on_file(*file);
  } else if (const auto* chunk = std::get_if<in::Chunk>(&input)) {
    co_await on_chunk(*chunk);
  } else if (const auto* done = std::get_if<in::FileDone>(&input)) {
    co_await on_done(done->id);
  } else if (const auto* cancel = std::get_if<in::FileCancel>(&input)) {
    on_cancel(*cancel);
  } else {
    // Any other kind of message is left to the caller, which learns this from the false result.
    co_return false;
  }
  co_return true;
}

void IncomingFiles::cancel_all() {
  // The map is swapped out first, so it is already empty while the receivers are cancelled. The
  // destructor relies on this to drop every partial file.
  auto open = std::exchange(open_, {});
  for (auto& [id, file] : open) remote_proto::cancel_receive(std::move(file.second));
}

runtime::Task<void> IncomingFiles::refuse(std::uint32_t id, std::string& name, std::string& text) {
  remote_proto::Output cancel = out::FileCancel{id, text};
  // The viewer is told before the person is. Both strings are moved out, so the caller's name and
  // text are left moved-from.
  co_await send_output(*peer_, cancel);
  sink_->report(event::FileFailed{std::move(name), std::move(text)});
}

// The text the file is refused with at its start, if it is.
std::optional<std::string> IncomingFiles::refusal_of(const in::File& file) {
  // View-only is checked before the id. Ids from kFirstOutgoingFileId up are the range that
  // on_cancel treats as this side's own outgoing files, so an incoming file may not use them.
  if (!control_) return kViewOnlyFileText;
  if (file.id >= kFirstOutgoingFileId) return kTooManyFilesText;
  return std::nullopt;
}

runtime::Task<void> IncomingFiles::on_file(const in::File& file) {
  // The name is copied because refuse and the stored entry both take it.
  std::string name = file.name;
  if (auto refused = refusal_of(file)) {
    co_await refuse(file.id, name, *refused);
    co_return;
  }
  // A viewer that announces an id again has given up the file it had under it; its partial file goes.
  if (auto earlier = open_.extract(file.id)) {
    remote_proto::cancel_receive(std::move(earlier.mapped().second));
    sink_->report(event::FileFailed{std::move(earlier.mapped().first), kStoppedBySenderText});
  }
  // The result starts as the "too many files" failure and is replaced only below the limit. For
  // example, with 8 files open a ninth is refused. A re-announced id was extracted just above, so
  // it does not count against the limit. The Downloads folder is looked up again for each file.
  Result<remote_proto::FileReceiver, std::string> receiver = fail(std::string(kTooManyFilesText));
  if (open_.size() < kMaxIncomingFiles)
    receiver = begin_receive_in(require_downloads_dir(downloads_), file.name, file.size);
  if (!receiver) {
    std::string text = receiver.error();
    co_await refuse(file.id, name, text);
    co_return;
  }
  open_.emplace(file.id, Open{std::move(name), std::move(*receiver)});
}

runtime::Task<void> IncomingFiles::on_chunk(const in::Chunk& chunk) {
  auto found = open_.find(chunk.id);
  // Pieces for an id that is not open, such as the rest of a refused file, are dropped without a
  // reply.
  if (found == open_.end()) co_return;
  std::string failure;
  // A piece that is not valid base64 fails as "a damaged piece", a failed write fails with the
  // receiver's error, and only success returns here.
  if (auto data = sync_proto::base64_decode(chunk.data); !data) {
    failure = kDamagedPieceText;
  } else if (auto written = remote_proto::write_chunk(found->second.second, *data); !written) {
    failure = written.error();
  } else {
    co_return;
  }
  // The file is taken out of the map before it is cancelled and refused, so later pieces under its
  // id are ignored.
  auto failed = open_.extract(found);
  remote_proto::cancel_receive(std::move(failed.mapped().second));
  co_await refuse(chunk.id, failed.mapped().first, failure);
}

runtime::Task<void> IncomingFiles::on_done(std::uint32_t id) {
  auto done = open_.extract(id);
  // A "filedone" for an id that is not open is ignored.
  if (!done) co_return;
  std::string name = std::move(done.mapped().first);
  auto saved = remote_proto::finish_receive(std::move(done.mapped().second));
  if (!saved) {
    std::string text = saved.error();
    co_await refuse(id, name, text);
    co_return;
  }
  // The reported name becomes the saved file's own name only when that name is non-empty and valid
  // UTF-8; otherwise the viewer's name is kept.
  if (std::string local = saved->filename().string(); !local.empty() && remote_proto::is_valid_utf8(local))
    name = std::move(local);
  // The viewer is confirmed with "filesaved" before the person is told, and the person also gets
  // the saved path.
  remote_proto::Output confirm = out::FileSaved{id, name};
  co_await send_output(*peer_, confirm);
  sink_->report(event::FileSaved{std::move(name), std::move(*saved)});
}

void IncomingFiles::on_cancel(const in::FileCancel& cancel) {
  // A cancel from the viewer gets no reply. An empty reason is reported as "stopped by the
  // sender".
  if (auto stopped = open_.extract(cancel.id)) {
    remote_proto::cancel_receive(std::move(stopped.mapped().second));
    sink_->report(event::FileFailed{std::move(stopped.mapped().first),
                                    cancel.reason.empty() ? std::string(kStoppedBySenderText) : cancel.reason});
  } else if (cancel.id >= kFirstOutgoingFileId) {
    sink_->cancel_outgoing_file(cancel.id);
  }
}

}  // namespace dovra::remote_host
