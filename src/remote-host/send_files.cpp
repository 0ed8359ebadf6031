// Sending files: opening and naming them, the pacing on the channel's backlog, the pieces, the stops and the
// progress reports.
#include "remote-host/send_files.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "remote-proto/files.hpp"
#include "remote-proto/os_error.hpp"
#include "remote-proto/text.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::remote_host {
namespace {

namespace fs = std::filesystem;
namespace out = remote_proto::output;
using Clock = std::chrono::steady_clock;

class StdioSource final : public SourceFile {
 public:
  explicit StdioSource(std::FILE* file) : file_(file) {}
  StdioSource(const StdioSource&) = delete;
  StdioSource& operator=(const StdioSource&) = delete;
  ~StdioSource() override { std::fclose(file_); }

  Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    errno = 0;
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file_);
    if (got == 0 && std::ferror(file_)) return fail(remote_proto::os::error_text(errno != 0 ? errno : EIO));
    return got;
  }

 private:
  std::FILE* file_;
};

// One announced file on its way, as its progress reports describe it.
struct Outgoing {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  Clock::time_point reported;
};

void report(SessionSink& sink, Outgoing& file, bool done, std::string error = {}) {
  file.reported = Clock::now();
  sink.report(event::FileProgress{file.id, file.name, file.sent, file.size, done, std::move(error)});
}

// Whether the file is to stop now: the session ended, or the viewer cancelled it (remembered in
// `cancelled`, since the sink forgets an id once it has told it).
bool stopping(const SendFilesArgs& args, std::uint32_t id, bool& cancelled) {
  cancelled = cancelled || args.sink->take_cancelled(id);
  return cancelled || args.stop->load();
}

// Waits while the channel holds more than the backlog allows. The stop is looked at during the wait too:
// a viewer that stopped reading would otherwise hold the task here after the session has ended.
runtime::Task<void> wait_for_room(const SendFilesArgs& args, std::uint32_t id, bool& cancelled) {
  co_await remote_host::wait_for_room(*args.peer, [&] { return stopping(args, id, cancelled); });
}

// Takes the reason.
runtime::Task<void> end_with_cancel(SendFilesArgs& args, Outgoing& file, std::string& reason) {
  remote_proto::Output cancel = out::FileCancel{file.id, reason};
  co_await send_output(*args.peer, cancel);
  report(*args.sink, file, true, std::move(reason));
}

// The pieces of one announced file until its end, a stop or a failure.
runtime::Task<void> send_pieces(SendFilesArgs& args, SourceFile& source, Outgoing& file) {
  std::vector<std::uint8_t> buffer(kFilePieceBytes);
  bool cancelled = false;
  for (;;) {
    if (stopping(args, file.id, cancelled)) {
      std::string reason = kStoppedText;
      co_await end_with_cancel(args, file, reason);
      co_return;
    }
    co_await wait_for_room(args, file.id, cancelled);
    if (stopping(args, file.id, cancelled)) continue;
    auto got = source.read(buffer);
    if (!got) {
      // The viewer would otherwise keep a partial file waiting for pieces that never come.
      std::string reason = got.error();
      co_await end_with_cancel(args, file, reason);
      co_return;
    }
    if (*got == 0) {
      remote_proto::Output done = out::FileDone{file.id};
      co_await send_output(*args.peer, done);
      report(*args.sink, file, true);
      co_return;
    }
    const std::string text = remote_proto::write_output(
        out::Chunk{file.id, sync_proto::base64_encode(std::span<const std::uint8_t>(buffer.data(), *got))});
    auto sent = co_await args.peer->send(sync_proto::as_bytes(text));
    if (!sent) {
      report(*args.sink, file, true, kConnectionClosedText);
      co_return;
    }
    file.sent += *got;
    if (Clock::now() - file.reported > kProgressInterval) report(*args.sink, file, false);
  }
}

runtime::Task<void> send_one(SendFilesArgs& args, const fs::path& path) {
  Outgoing file{0, sent_file_name(path), 0, 0, {}};
  auto opened = args.open(path);
  if (opened && opened->size > kMaxSendSize) opened = fail(std::string(kTooLargeToSendText));
  file.id = args.sink->next_outgoing_file_id();
  if (!opened) {
    report(*args.sink, file, true, opened.error());
    co_return;
  }
  file.size = opened->size;
  remote_proto::Output announce = out::File{file.id, file.name, file.size};
  co_await send_output(*args.peer, announce);
  report(*args.sink, file, false);
  co_await send_pieces(args, *opened->file, file);
}

}  // namespace

Result<OpenedSource, std::string> open_source_file(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error) return fail(remote_proto::os::error_text(error));
  if (fs::is_directory(status)) return fail(remote_proto::os::error_text(EISDIR));
  if (!fs::is_regular_file(status)) return fail(std::string("not a regular file"));
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(remote_proto::os::error_text(errno != 0 ? errno : EIO));
  auto source = std::make_unique<StdioSource>(file);
  const std::uint64_t size = fs::file_size(path, error);
  if (error) return fail(remote_proto::os::error_text(error));
  return OpenedSource{std::move(source), size};
}

std::string sent_file_name(const fs::path& path) {
  const std::string last = path.filename().string();
  if (last.empty() || !remote_proto::is_valid_utf8(last)) return "file";
  return remote_proto::sanitize_file_name(last);
}

runtime::Task<void> send_files(SendFilesArgs args) {
  for (const auto& path : args.paths) co_await send_one(args, path);
}

}  // namespace dovra::remote_host
