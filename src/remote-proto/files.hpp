// Received files: safe local names for names chosen on the other computer, free names, and the receiver
// that writes one incoming file through a partial file before it takes its name. The file operations
// themselves are the platform's, behind ReceiveFolder (remote-proto/folder.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "remote-proto/folder.hpp"
#include "sync-proto/result.hpp"

namespace dovra::remote_proto {

// Largest file the other side may announce: 4 GiB, which is still accepted.
inline constexpr std::uint64_t kMaxReceiveSize = 4294967296;
// Longest cleaned name in UTF-8 bytes, leaving room under the usual 255-byte limit for the partial
// file's dot and ".part" and for a " (n)" of a free name.
inline constexpr std::size_t kMaxFileNameBytes = 200;

// A local file name for a name the other side chose: its last path component, without control characters
// or ":", trimmed, without leading dots, at most 200 bytes, and "file" when nothing usable is left.
std::string sanitize_file_name(std::string_view name);

// The name a received file is saved under: the cleaned name without the leading dots that would hide the
// file (or, in the home folder, make it a login script), and without the white space such dots leave at
// the front; "file" when nothing is left.
std::string received_file_name(std::string_view name);

// The folder's path joined with the name (one path component, as sanitize_file_name gives) when nothing is
// there yet, else the first free "stem (n).ext" for n from 2 to 9999, else "stem (process id).ext".
std::filesystem::path unique_path(const ReceiveFolder& folder, std::string_view file_name);

// One incoming file, written into "." + final name + ".part" beside its final path. Owned by one task.
// Dropping a receiver without finishing or cancelling it closes the file and leaves the partial file.
class FileReceiver {
 public:
  std::filesystem::path part_path() const { return folder_->path() / part_name_; }
  std::filesystem::path final_path() const { return folder_->path() / final_name_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t received() const { return received_; }

 private:
  FileReceiver(std::shared_ptr<ReceiveFolder> folder, std::string final_name, std::unique_ptr<OpenFile> file,
               std::uint64_t size);

  std::shared_ptr<ReceiveFolder> folder_;
  std::string final_name_;
  std::string part_name_;
  std::unique_ptr<OpenFile> file_;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;

  friend Result<FileReceiver, std::string> begin_receive(std::shared_ptr<ReceiveFolder>, std::string_view,
                                                         std::uint64_t);
  friend Result<void, std::string> write_chunk(FileReceiver&, std::span<const std::uint8_t>);
  friend void cancel_receive(FileReceiver);
  friend Result<std::filesystem::path, std::string> finish_receive(FileReceiver);
};

// Creates the folder when it is missing and the partial file under a name no other receiver uses.
Result<FileReceiver, std::string> begin_receive(std::shared_ptr<ReceiveFolder> folder, std::string_view name,
                                                std::uint64_t size);
Result<void, std::string> write_chunk(FileReceiver& receiver, std::span<const std::uint8_t> data);
// Deletes the partial file (a failure is ignored) and closes it.
void cancel_receive(FileReceiver receiver);
// Moves a complete file to a name that is free at that moment, never over a file that took the name
// meanwhile; an incomplete one is deleted and reported.
Result<std::filesystem::path, std::string> finish_receive(FileReceiver receiver);

}  // namespace dovra::remote_proto
