// Sending the files the person picked to the viewer during a session: one after the other, each announced,
// cut into Base64 pieces paced by the data channel's backlog, and followed on the person's side by
// "remote-file" progress events.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "remote-host/ports.hpp"
#include "remote-host/sink.hpp"
#include "remote-host/slot.hpp"
#include "sync-proto/result.hpp"

namespace dovra::remote_host {

// Bytes read per "chunk" message, before Base64: about 44 KB on the wire, well inside what every
// browser's data channel takes as one message.
inline constexpr std::size_t kFilePieceBytes = 32768;
// Largest file sent: the most the other side accepts.
inline constexpr std::uint64_t kMaxSendSize = 4294967296;
// A sent file's progress is reported at most about four times a second.
inline constexpr auto kProgressInterval = std::chrono::milliseconds(250);

inline constexpr const char* kStoppedText = "stopped";
inline constexpr const char* kConnectionClosedText = "the connection closed";
inline constexpr const char* kTooLargeToSendText = "the file is larger than 4 GB";

// A file open for reading.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  // Up to `buffer.size()` bytes; 0 at the end of the file; the system's text on failure.
  virtual Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

struct OpenedSource {
  std::unique_ptr<SourceFile> file;
  std::uint64_t size = 0;
};

// Opens a file to send and reads its size; the system's text when either fails.
using SourceOpener = std::function<Result<OpenedSource, std::string>(const std::filesystem::path&)>;

// The opener of regular files on the local disk (others may go on reading, writing and deleting them).
// Anything but a regular file (a folder, a device, a pipe that would never end) is refused before it is
// opened.
Result<OpenedSource, std::string> open_source_file(const std::filesystem::path& path);

// The name a sent file is announced under: the path's last component, "file" when it has none or it is
// not UTF-8 text, cleaned like a received name.
std::string sent_file_name(const std::filesystem::path& path);

struct SendFilesArgs {
  std::vector<std::filesystem::path> paths;
  std::shared_ptr<SessionSink> sink;
  std::shared_ptr<SessionChannel> peer;
  StopFlag stop;
  SourceOpener open = open_source_file;
};

// Sends the files in the order given, each finished before the next is opened. Each announced file ends
// with one report with done true. A file that cannot be sent at all is not announced; the person still
// gets one report, done true with the reason, under an id of its own.
runtime::Task<void> send_files(SendFilesArgs args);

}  // namespace dovra::remote_host
