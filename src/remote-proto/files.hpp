// Received files: the Downloads folder, safe local names for names chosen on the other computer, free
// names, and the receiver that writes one incoming file through a partial file before it takes its name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync-proto/result.hpp"

namespace dovra::remote_proto {

// Largest file the other side may announce: 4 GiB, which is still accepted.
inline constexpr std::uint64_t kMaxReceiveSize = 4294967296;
// Longest cleaned name in UTF-8 bytes, leaving room under the usual 255-byte limit for the partial
// file's dot and ".part" and for a " (n)" of a free name.
inline constexpr std::size_t kMaxFileNameBytes = 200;

// The user's Downloads folder as the desktop's folder settings name it, else ~/Downloads; none when
// neither is an existing directory. Nothing is created, and nothing is cached.
std::optional<std::filesystem::path> downloads_dir();

// A local file name for a name the other side chose: its last path component, without control characters
// or ":", trimmed, without leading dots, at most 200 bytes, and "file" when nothing usable is left.
std::string sanitize_file_name(std::string_view name);

// The folder joined with the name (one path component, as sanitize_file_name gives) when nothing is there
// yet, else the first free "stem (n).ext" for n from 2 to 9999, else "stem (process id).ext".
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view file_name);

// One incoming file, written into "." + final name + ".part" beside its final path. Owned by one task.
// Dropping a receiver without finishing or cancelling it closes the file and leaves the partial file.
class FileReceiver {
 public:
  FileReceiver(FileReceiver&& other) noexcept;
  FileReceiver& operator=(FileReceiver&& other) noexcept;
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;
  ~FileReceiver();

  const std::filesystem::path& part_path() const { return part_path_; }
  const std::filesystem::path& final_path() const { return final_path_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t received() const { return received_; }

 private:
  FileReceiver(std::filesystem::path part_path, std::filesystem::path final_path, int fd, std::uint64_t size);
  void close_file();

  std::filesystem::path part_path_;
  std::filesystem::path final_path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;

  friend Result<FileReceiver, std::string> begin_receive(const std::filesystem::path&, std::string_view,
                                                         std::uint64_t);
  friend Result<void, std::string> write_chunk(FileReceiver&, std::span<const std::uint8_t>);
  friend void cancel_receive(FileReceiver);
  friend Result<std::filesystem::path, std::string> finish_receive(FileReceiver);
};

Result<FileReceiver, std::string> begin_receive(const std::filesystem::path& folder, std::string_view name,
                                                std::uint64_t size);
Result<void, std::string> write_chunk(FileReceiver& receiver, std::span<const std::uint8_t> data);
// Deletes the partial file (a failure is ignored) and closes it.
void cancel_receive(FileReceiver receiver);
// Moves a complete file to a name that is free now; an incomplete one is deleted and reported.
Result<std::filesystem::path, std::string> finish_receive(FileReceiver receiver);

}  // namespace dovra::remote_proto
