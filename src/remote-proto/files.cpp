// Received files: name cleaning over UTF-8 text, free names, and the receiver's rules: the size limit, a
// partial file under a name of its own, the move to a free final name only once every byte is there, and
// the list of partial files that the program's exit deletes.
#include "remote-proto/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "remote-proto/text.hpp"

namespace dovra::remote_proto {
namespace {

namespace fs = std::filesystem;

bool is_removed(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == ':' || c == '/' || c == '\\';
}

std::string partial_name(const std::string& file_name) {
  return "." + file_name + ".part";
}

// The first free name among "name", "stem (2).ext" ... "stem (9999).ext", else one with the process id.
// With `count_partials`, a name whose partial file exists is taken too: another receiver is writing it.
std::string free_name(const ReceiveFolder& folder, std::string_view file_name, bool count_partials) {
  const auto taken = [&](const std::string& name) {
    return folder.taken(name) || (count_partials && folder.taken(partial_name(name)));
  };
  std::string name(file_name);
  if (!taken(name)) {
    return name;
  }
  const auto dot = file_name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string stem(has_extension ? file_name.substr(0, dot) : file_name);
  const std::string extension(has_extension ? file_name.substr(dot) : std::string_view());
  constexpr int kLastNumber = 9999;
  for (int n = 2; n <= kLastNumber; ++n) {
    name = stem + " (" + std::to_string(n) + ")" + extension;
    if (!taken(name)) {
      return name;
    }
  }
  return stem + " (" + std::to_string(::getpid()) + ")" + extension;
}

// How often a name is chosen again when another program takes it between the test and the creation or
// the rename. Each new choice already sees the names taken before, so only a folder that keeps filling
// as fast as this loop runs reaches the limit; then the last refusal is reported.
constexpr int kNameAttempts = 16;

// A file that starts while the program exits would outlive it: it is refused instead.
constexpr const char* kClosingText = "the program is closing";

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  if (const auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  // Ill-formed bytes become U+FFFD, so that a name from the disk that is not UTF-8 still gives text.
  std::string kept;
  for (std::size_t at = 0; at < name.size();) {
    const Utf8Step step = decode_utf8(name, at);
    if (const char32_t c = step.code_point.value_or(kReplacementCharacter); !is_removed(c)) {
      append_utf8(kept, c);
    }
    at += step.length;
  }
  std::string_view text = trim_unicode_white_space(kept);
  text.remove_prefix(std::min(text.find_first_not_of('.'), text.size()));
  text = trim_unicode_white_space(text);

  // Whole characters only; nothing is trimmed after the cut.
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::size_t next = cut + decode_utf8(text, cut).length;
    if (next > kMaxFileNameBytes) {
      break;
    }
    cut = next;
  }
  std::string out(text.substr(0, cut));
  if (out.empty() || out == "." || out == "..") {
    return "file";
  }
  return out;
}

std::string received_file_name(std::string_view name) {
  std::string cleaned = sanitize_file_name(name);
  // Cleaning leaves a leading dot only where white space stood between dots, so what is removed here is
  // dots and the white space between them; the name is otherwise kept.
  std::size_t start = 0;
  while (start < cleaned.size()) {
    const Utf8Step step = decode_utf8(cleaned, start);
    if (const char32_t c = step.code_point.value_or(kReplacementCharacter); c != U'.' && !is_white_space(c)) {
      break;
    }
    start += step.length;
  }
  cleaned.erase(0, start);
  return cleaned.empty() ? "file" : cleaned;
}

fs::path unique_path(const ReceiveFolder& folder, std::string_view file_name) {
  return folder.path() / free_name(folder, file_name, false);
}

bool PartialFiles::keep(const std::shared_ptr<OpenFile>& file) {
  {
    std::lock_guard lock(mutex_);
    if (!removing_) {
      files_.push_back(file);
      return true;
    }
  }
  file->remove_own_name();
  return false;
}

void PartialFiles::forget(const OpenFile& file) {
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&file](const std::shared_ptr<OpenFile>& listed) { return listed.get() == &file; });
}

void PartialFiles::remove_all() {
  std::vector<std::shared_ptr<OpenFile>> files;
  {
    std::lock_guard lock(mutex_);
    removing_ = true;
    files.swap(files_);
  }
  // A receiver may be writing, finishing or cancelling meanwhile: the list's reference keeps its file
  // open, and a name that moved on to the finished file is no longer the one deleted.
  for (const auto& file : files) file->remove_own_name();
}

PartialFiles& partial_files() {
  // Never destroyed: a task thread may still end a receiver while the process runs its exit handlers.
  static auto* const files = new PartialFiles;
  return *files;
}

void remove_partial_files() { partial_files().remove_all(); }

FileReceiver::Listed& FileReceiver::Listed::operator=(Listed&& other) noexcept {
  if (this != &other) {
    reset();
    file_ = std::move(other.file_);
  }
  return *this;
}

void FileReceiver::Listed::reset() {
  if (!file_) return;
  partial_files().forget(*file_);
  file_.reset();
}

FileReceiver::FileReceiver(std::shared_ptr<ReceiveFolder> folder, std::string final_name,
                           std::shared_ptr<OpenFile> file, std::uint64_t size)
    : folder_(std::move(folder)),
      final_name_(std::move(final_name)),
      part_name_(partial_name(final_name_)),
      file_(std::move(file)),
      size_(size) {}

Result<FileReceiver, std::string> begin_receive(std::shared_ptr<ReceiveFolder> folder, std::string_view name,
                                                std::uint64_t size) {
  if (size > kMaxReceiveSize) {
    return fail(std::string("the file is larger than 4 GB"));
  }
  if (auto created = folder->create(); !created) {
    return fail(created.error());
  }
  const std::string wanted = received_file_name(name);
  std::string refusal;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // The partial files of receivers still running count as taken, so that two files sent under one name
    // at the same time get different names and never share a partial file.
    std::string final_name = free_name(*folder, wanted, true);
    auto file = folder->create_new(partial_name(final_name));
    if (file) {
      std::shared_ptr<OpenFile> created = std::move(file).value();
      if (!partial_files().keep(created)) {
        return fail(std::string(kClosingText));
      }
      return FileReceiver(std::move(folder), std::move(final_name), std::move(created), size);
    }
    if (!file.error().name_taken) {
      return fail(file.error().text);
    }
    refusal = file.error().text;
  }
  return fail(std::move(refusal));
}

Result<void, std::string> write_chunk(FileReceiver& receiver, std::span<const std::uint8_t> data) {
  if (data.size() > receiver.size_ - receiver.received_) {
    return fail(std::string("more data than the file's size"));
  }
  // Each piece goes at the offset of the bytes taken so far, so the bytes of a failed write are written
  // over by the next piece instead of shifting everything after them.
  if (auto written = receiver.file_->write_at(receiver.received_, data); !written) {
    return written;
  }
  receiver.received_ += data.size();
  return {};
}

void cancel_receive(FileReceiver receiver) {
  receiver.file_->remove_own_name();
  receiver.file_.reset();
}

Result<fs::path, std::string> finish_receive(FileReceiver receiver) {
  if (receiver.received_ != receiver.size_) {
    receiver.file_->remove_own_name();
    receiver.file_.reset();
    return fail("the file is incomplete (" + std::to_string(receiver.received_) + " of " +
                std::to_string(receiver.size_) + " bytes)");
  }
  ReceiveFolder& folder = *receiver.folder_;
  std::string refusal;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Chosen again: a file that took the name while this one was arriving is not replaced, and neither is
    // one that takes it between this choice and the rename.
    std::string target = free_name(folder, receiver.final_name_, false);
    auto renamed = folder.rename_new(receiver.part_name_, target);
    if (renamed) {
      receiver.file_.reset();
      return folder.path() / target;
    }
    if (!renamed.error().name_taken) {
      return fail(renamed.error().text);
    }
    refusal = renamed.error().text;
  }
  return fail(std::move(refusal));
}

}  // namespace dovra::remote_proto
