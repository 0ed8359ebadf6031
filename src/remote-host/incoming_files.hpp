// The viewer's files received during a session: what the session task does with the viewer's "file",
// "chunk", "filedone" and "filecancel" messages, with the writing into the Downloads folder left to the
// file receiver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote-host/ports.hpp"
#include "remote-host/sink.hpp"
#include "remote-host/slot.hpp"
#include "remote-proto/control.hpp"
#include "remote-proto/files.hpp"

namespace dovra::remote_host {

// Files the viewer may have open at once; more would only let one viewer hold many files open here.
inline constexpr std::size_t kMaxIncomingFiles = 8;

inline constexpr const char* kViewOnlyFileText = "view only: the person at this computer did not allow control";
inline constexpr const char* kTooManyFilesText = "too many files at once";
inline constexpr const char* kNoDownloadsFolderText = "no Downloads folder";
inline constexpr const char* kDamagedPieceText = "a damaged piece";
inline constexpr const char* kStoppedBySenderText = "stopped by the sender";

using ReceiveFolderResult = Result<std::shared_ptr<remote_proto::ReceiveFolder>, std::string>;

// The Downloads folder as `find` sees it now, or "no Downloads folder".
ReceiveFolderResult require_downloads_dir(const DownloadsFinder& find);
// A receiver in the folder for the viewer's name and size, or the folder's error passed on.
Result<remote_proto::FileReceiver, std::string> begin_receive_in(ReceiveFolderResult folder, std::string_view name,
                                                                 std::uint64_t size);

// The files one session receives. Only the session task touches it. Whatever is still open when it goes
// is cancelled, so no partial file outlives its session, however the session ended.
class IncomingFiles {
 public:
  IncomingFiles(std::shared_ptr<SessionChannel> peer, std::shared_ptr<SessionSink> sink, DownloadsFinder downloads,
                bool control)
      : peer_(std::move(peer)), sink_(std::move(sink)), downloads_(std::move(downloads)), control_(control) {}
  IncomingFiles(const IncomingFiles&) = delete;
  IncomingFiles& operator=(const IncomingFiles&) = delete;
  ~IncomingFiles() { cancel_all(); }

  // True when the message is one of the four kinds of files, which it then handles with every reply.
  runtime::Task<bool> take(const remote_proto::Input& input);
  // Cancels every open file: each partial file is deleted. Nothing is sent or reported.
  void cancel_all();

 private:
  using Open = std::pair<std::string, remote_proto::FileReceiver>;  // the viewer's name, the receiver

  runtime::Task<void> on_file(const remote_proto::input::File& file);
  runtime::Task<void> on_chunk(const remote_proto::input::Chunk& chunk);
  runtime::Task<void> on_done(std::uint32_t id);
  void on_cancel(const remote_proto::input::FileCancel& cancel);
  std::optional<std::string> refusal_of(const remote_proto::input::File& file);
  // Tells the viewer (a "filecancel" with the text) and the person (a failed file); both strings are
  // taken.
  runtime::Task<void> refuse(std::uint32_t id, std::string& name, std::string& text);

  std::shared_ptr<SessionChannel> peer_;
  std::shared_ptr<SessionSink> sink_;
  DownloadsFinder downloads_;
  bool control_ = false;
  std::map<std::uint32_t, Open> open_;
};

}  // namespace dovra::remote_host
