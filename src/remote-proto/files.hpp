// Received files: safe local names for names chosen on the other computer, free names, and the receiver
// that writes one incoming file through a partial file before it takes its name. The file operations
// themselves are the platform's, behind ReceiveFolder (remote-proto/folder.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The partial files of the receivers still open. The program exits half a second after telling the viewer,
// without waiting for the session task that owns the receivers: a task busy elsewhere must neither leave
// its partial files behind nor hold the exit up. One short lock; files are deleted outside it.
class PartialFiles {
 public:
  // Lists the file until it is forgotten. Once remove_all has run, deletes the file's name at once
  // instead and answers false.
  bool keep(const std::shared_ptr<OpenFile>& file);
  void forget(const OpenFile& file);
  // Deletes every listed file under the name it was created with, unless that name has moved on (a
  // finished file, or another file that took it); from now on keep deletes too.
  void remove_all();

 private:
  std::mutex mutex_;
  bool removing_ = false;
  std::vector<std::shared_ptr<OpenFile>> files_;
};

// The process's partial files: begin_receive lists each, finish_receive, cancel_receive and a dropped
// receiver take it off.
PartialFiles& partial_files();

// One incoming file, written into "." + final name + ".part" beside its final path. Owned by one task.
// Dropping a receiver without finishing or cancelling it closes the file and leaves the partial file.
class FileReceiver {
 public:
  std::filesystem::path part_path() const { return folder_->path() / part_name_; }
  std::filesystem::path final_path() const { return folder_->path() / final_name_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t received() const { return received_; }

 private:
  // The open partial file, on the process's list for as long as it is held here.
  class Listed {
   public:
    explicit Listed(std::shared_ptr<OpenFile> file) : file_(std::move(file)) {}
    Listed(Listed&& other) noexcept : file_(std::move(other.file_)) {}
    Listed& operator=(Listed&& other) noexcept;
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() { reset(); }
    OpenFile* operator->() const { return file_.get(); }
    void reset();

   private:
    std::shared_ptr<OpenFile> file_;
  };

  FileReceiver(std::shared_ptr<ReceiveFolder> folder, std::string final_name, std::shared_ptr<OpenFile> file,
               std::uint64_t size);

  std::shared_ptr<ReceiveFolder> folder_;
  std::string final_name_;
  std::string part_name_;
  Listed file_;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;

  friend Result<FileReceiver, std::string> begin_receive(std::shared_ptr<ReceiveFolder>, std::string_view,
                                                         std::uint64_t);
  friend Result<void, std::string> write_chunk(FileReceiver&, std::span<const std::uint8_t>);
  friend void cancel_receive(FileReceiver);
  friend Result<std::filesystem::path, std::string> finish_receive(FileReceiver);
};

// Creates the folder when it is missing and the partial file under a name no other receiver uses. Refused
// once the process's partial files have been removed for its exit.
Result<FileReceiver, std::string> begin_receive(std::shared_ptr<ReceiveFolder> folder, std::string_view name,
                                                std::uint64_t size);
Result<void, std::string> write_chunk(FileReceiver& receiver, std::span<const std::uint8_t> data);
// Deletes the partial file (a failure is ignored) and closes it.
void cancel_receive(FileReceiver receiver);
// For the program's exit: deletes the partial file of every receiver still open and of every one that
// starts from now on. Finished files stay.
void remove_partial_files();
// Moves a complete file to a name that is free at that moment, never over a file that took the name
// meanwhile; an incomplete one is deleted and reported.
Result<std::filesystem::path, std::string> finish_receive(FileReceiver receiver);

}  // namespace dovra::remote_proto
