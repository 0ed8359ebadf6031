// Received files: name cleaning over UTF-8 text, free names, and the receiver's rules: the size limit, a
// partial file under a name of its own, and the move to a free final name only once every byte is there.
#include "remote-proto/files.hpp"

#include <unistd.h>

#include <utility>

namespace dovra::remote_proto {
namespace {

namespace fs = std::filesystem;

constexpr char32_t kReplacement = 0xFFFD;

// Reads one character at `at` and moves past it. A byte that does not start a valid UTF-8 sequence reads
// as U+FFFD and is passed alone, so that a name from the disk that is not UTF-8 still gives text.
char32_t next_character(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0u) == 0xC0u) {
    length = 2;
    value = lead & 0x1Fu;
    smallest = 0x80;
  } else if ((lead & 0xF0u) == 0xE0u) {
    length = 3;
    value = lead & 0x0Fu;
    smallest = 0x800;
  } else if ((lead & 0xF8u) == 0xF0u) {
    length = 4;
    value = lead & 0x07u;
    smallest = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  if (text.size() - at < length) {
    ++at;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    if ((byte & 0xC0u) != 0x80u) {
      ++at;
      return kReplacement;
    }
    value = (value << 6) | (byte & 0x3Fu);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += length;
  return value;
}

std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

void append_utf8(std::string& out, char32_t c) {
  const std::size_t length = utf8_length(c);
  if (length == 1) {
    out.push_back(static_cast<char>(c));
    return;
  }
  constexpr unsigned char kLeadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out.push_back(static_cast<char>(kLeadMarks[length] | (c >> (6 * (length - 1)))));
  for (std::size_t k = length - 1; k > 0; --k) {
    out.push_back(static_cast<char>(0x80u | ((c >> (6 * (k - 1))) & 0x3Fu)));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_removed(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == ':' || c == '/' || c == '\\';
}

void trim_white_space(std::u32string& text) {
  while (!text.empty() && is_white_space(text.back())) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && is_white_space(text[start])) {
    ++start;
  }
  text.erase(0, start);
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

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  if (const auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  std::u32string text;
  for (std::size_t at = 0; at < name.size();) {
    if (const char32_t c = next_character(name, at); !is_removed(c)) {
      text.push_back(c);
    }
  }
  trim_white_space(text);
  text.erase(0, text.find_first_not_of(U'.'));
  trim_white_space(text);

  std::string out;
  for (const char32_t c : text) {
    if (out.size() + utf8_length(c) > kMaxFileNameBytes) {
      break;
    }
    append_utf8(out, c);
  }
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
    std::size_t next = start;
    if (const char32_t c = next_character(cleaned, next); c != U'.' && !is_white_space(c)) {
      break;
    }
    start = next;
  }
  cleaned.erase(0, start);
  return cleaned.empty() ? "file" : cleaned;
}

fs::path unique_path(const ReceiveFolder& folder, std::string_view file_name) {
  return folder.path() / free_name(folder, file_name, false);
}

FileReceiver::FileReceiver(std::shared_ptr<ReceiveFolder> folder, std::string final_name,
                           std::unique_ptr<OpenFile> file, std::uint64_t size)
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
      return FileReceiver(std::move(folder), std::move(final_name), std::move(file).value(), size);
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
  receiver.folder_->remove(receiver.part_name_);
  receiver.file_.reset();
}

Result<fs::path, std::string> finish_receive(FileReceiver receiver) {
  if (receiver.received_ != receiver.size_) {
    receiver.folder_->remove(receiver.part_name_);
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
