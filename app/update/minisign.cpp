// minisign's documented formats: a public key is "Ed", an 8-byte key id and the Ed25519 key; a signature
// line is the algorithm ("Ed" or "ED"), the key id and 64 bytes; the global signature signs those 64 bytes
// followed by the trusted comment.
#include "update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "sync-proto/encoding.hpp"

namespace dovra::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n' and drops one trailing '\r' per line, so CRLF files read like LF ones. A final
// newline adds no empty line: "a\nb\n" gives two lines. A blank line inside, as in "a\n\nb", gives
// three lines, so the callers' exact line counts reject it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // No newline is left, so substr(0, npos) already took the rest as the last line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One check covers both bad Base64 and a wrong length, so callers can copy from fixed offsets
// without further bounds tests. For example, the key line must decode to 42 bytes: 2 + 8 + 32.
std::optional<sync_proto::Bytes> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = sync_proto::base64_decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// sodium_init runs once, on the first check, under the language's thread-safe rule for local
// statics. A result of 1 (already initialised) also counts as ready. A failure is remembered, so
// every later check fails the same way.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A read-only view of a whole file, unmapped when it goes.
class MappedFile {
 public:
  // Maps only when both open and fstat succeed; on any failure opened_ stays false and
  // verify_minisign_file reports the file as unreadable. The descriptor is closed at once, because
  // a mapping stays valid without it.
  explicit MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      size_ = static_cast<std::size_t>(info.st_size);
      // mmap refuses a length of 0; an empty file is a valid, empty message.
      data_ = size_ == 0 ? nullptr : ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      // A size of 0 counts as opened with data_ left null, so verification runs over an empty
      // message.
      opened_ = size_ == 0 || data_ != MAP_FAILED;
    }
    ::close(fd);
  }
  // Skips munmap when nothing was mapped: a failed mmap leaves opened_ false, and an empty file
  // leaves data_ null.
  ~MappedFile() {
    if (opened_ && data_ != nullptr) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool opened() const { return opened_; }
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool opened_ = false;
};

// Hashes the file in 64 KiB reads (1 << 16) into an unkeyed 64-byte BLAKE2b digest, the message
// the "ED" form signs. The whole file never sits in memory.
std::optional<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>> blake2b_512_of(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  ssize_t got = 0;
  // read returns 0 only at end of file. An interrupted read is retried, and any other error closes
  // the descriptor and reports the file as unreadable.
  while ((got = ::read(fd, buffer.data(), buffer.size())) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
  }
  ::close(fd);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

// True only when libsodium accepts the 64-byte Ed25519 signature over exactly these bytes under
// the key's 32-byte public key.
bool verify_detached(const std::array<std::uint8_t, 64>& signature, const unsigned char* message, std::size_t size,
                     const MinisignKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, size, key.public_key.data()) == 0;
}

// Both public checks run this first. It initialises libsodium before any verify call and compares
// the 8-byte key ids, so a signature from another key fails with its own text before any Ed25519
// work.
Result<void, std::string> check_key(const MinisignSignature& signature, const MinisignKey& key) {
  if (!sodium_ready()) return fail(std::string("the signature check cannot start: libsodium failed"));
  if (signature.key_id != key.key_id) {
    return fail(std::string("the signature was made with another key than the trusted one"));
  }
  return {};
}

// Rebuilds the globally signed message: the 64 signature bytes, then the trusted comment without
// its prefix. A 30-byte comment gives a 94-byte message, verified under the same key.
Result<void, std::string> check_global(const MinisignSignature& signature, const MinisignKey& key) {
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verify_detached(signature.global_signature, global.data(), global.size(), key)) {
    return fail(std::string("the signature's trusted comment does not match its global signature"));
  }
  return {};
}

}  // namespace

// Takes one line, or two lines whose first has the untrusted prefix. The key line must decode to
// exactly 42 bytes: "Ed", the 8-byte key id at offset 2 and the 32-byte public key at offset 10.
Result<MinisignKey, std::string> read_minisign_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return fail(std::string("the signature key is not a minisign public key"));
  }
  const auto bytes = decode_exact(key_line, 42);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(std::string("the signature key is not a minisign Ed25519 public key"));
  }
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

Result<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // Exactly four lines are needed, in the order untrusted comment, signature line, trusted
  // comment, global signature; an extra line fails.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(std::string("the signature is not a minisign signature file"));
  }
  // The signature line is 74 bytes: 2 algorithm bytes, the 8-byte key id at offset 2 and the
  // 64-byte signature at offset 10.
  const auto line = decode_exact(lines[1], 74);
  const auto global = decode_exact(lines[3], 64);
  if (!line || !global) return fail(std::string("the signature's Base64 lines do not read"));
  MinisignSignature signature;
  const char algorithm[2] = {static_cast<char>((*line)[0]), static_cast<char>((*line)[1])};
  // Only these two exact spellings are accepted; prehashed later chooses which message
  // verify_minisign_file checks the signature against.
  if (std::string_view(algorithm, 2) == "ED") {
    signature.prehashed = true;
  } else if (std::string_view(algorithm, 2) != "Ed") {
    return fail(std::string("the signature uses an unknown algorithm"));
  }
  std::copy_n(line->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(line->begin() + 10, 64, signature.signature.begin());
  // Keeps every byte after the prefix, spaces included, because the global signature covers
  // exactly those bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

Result<void, std::string> verify_trusted_comment(const MinisignSignature& signature, const MinisignKey& key) {
  if (auto known = check_key(signature, key); !known) return known;
  return check_global(signature, key);
}

// The order is key id, then file signature, then global signature, so each failure names its own
// cause. The trusted comment is checked here too, because the file signature does not cover it.
Result<void, std::string> verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& signature,
                                               const MinisignKey& key) {
  if (auto known = check_key(signature, key); !known) return known;
  bool file_signed = false;
  if (signature.prehashed) {
    // In the prehashed form the 64-byte digest, not the file, is the signed message.
    const auto hash = blake2b_512_of(file);
    if (!hash) return fail(std::string("the signed file cannot be read for the signature check"));
    file_signed = verify_detached(signature.signature, hash->data(), hash->size(), key);
  } else {
    // The mapping lives to the end of this branch, past the verify call that reads it.
    const MappedFile mapped(file);
    if (!mapped.opened()) return fail(std::string("the signed file cannot be read for the signature check"));
    file_signed = verify_detached(signature.signature, mapped.data(), mapped.size(), key);
  }
  if (!file_signed) return fail(std::string("the file does not match its signature"));
  return check_global(signature, key);
}

}  // namespace dovra::update
