// The seam between the file receiver's rules and the operating system: the folder a receiver writes into,
// reached by file name, and the platform's functions that find and open one. Each platform implements
// them in a folder of its own (linux/), chosen in CMake; tests put a fake folder in their place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sync-proto/result.hpp"

namespace dovra::remote_proto {

// A file open for writing, made by ReceiveFolder::create_new; closed when destroyed.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // Writes all of `data` at `offset`; a failure carries the system's text.
  virtual Result<void, std::string> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // Deletes the name the file was created under, but only while that name still holds this file: after
  // a rename, or once another file took the name, nothing is deleted. A failure is ignored. May run on
  // another thread than a write.
  virtual void remove_own_name() = 0;
};

// Why a name could not be given: something already has it, or the system refused for another reason.
struct FolderError {
  bool name_taken = false;
  std::string text;  // the system's text
};

// One folder of the file system. Names are single path components. Implementations keep no state that
// the calls depend on, so any number of receivers may share one.
class ReceiveFolder {
 public:
  virtual ~ReceiveFolder() = default;
  virtual const std::filesystem::path& path() const = 0;
  // Creates the folder and any missing parent folders; an existing folder is fine.
  virtual Result<void, std::string> create() = 0;
  // Whether anything at all, a dangling link included, has the name. A name that cannot be examined
  // counts as free: the creation or the rename that follows finds out for sure.
  virtual bool taken(const std::string& name) const = 0;
  // Creates a new empty file under the name. Never opens what is already there (name_taken), so never
  // follows a link planted under the name either.
  virtual Result<std::unique_ptr<OpenFile>, FolderError> create_new(const std::string& name) = 0;
  // Moves `from` to `to` in one step, unless `to` is taken (name_taken): nothing is ever replaced.
  virtual Result<void, FolderError> rename_new(const std::string& from, const std::string& to) = 0;
};

// The platform's part, defined by the platform folder's library (dovra_remote_proto_linux on Linux).

// The user's Downloads folder as the desktop's settings name it, else the usual folder of that name in
// the home folder; none when neither is an existing directory or when it is the home folder itself.
// Nothing is created and nothing is cached.
std::optional<std::filesystem::path> downloads_dir();

// The folder at `path`, which need not exist yet.
std::shared_ptr<ReceiveFolder> open_receive_folder(std::filesystem::path path);

}  // namespace dovra::remote_proto
