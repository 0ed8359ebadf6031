// Feeds any file to the PNG-to-bitmap conversion, as a viewer's clipboard picture might arrive. Chunk
// check sums are put right first, so that the mutations reach the decoder instead of its CRC test. Any
// entry made must be a 40-byte header and exactly the padded rows it announces.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "remote-host/picture/png.hpp"

namespace {

constexpr std::uint64_t kPixelLimit = 1u << 16;
constexpr std::size_t kSignatureBytes = 8;

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t big_endian_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::uint32_t little_endian_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Rewrites the CRC of every whole chunk after the signature.
void fix_check_sums(std::vector<std::uint8_t>& file) {
  std::size_t at = kSignatureBytes;
  while (at + 12 <= file.size()) {
    const std::uint64_t length = big_endian_at(file, at);
    if (length > file.size() - at - 12) return;
    const auto covered = static_cast<uInt>(length + 4);
    const auto crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), file.data() + at + 4, covered));
    const std::size_t end = at + 8 + length;
    for (int i = 0; i < 4; ++i) file[end + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at = end + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file(data, data + size);
  fix_check_sums(file);
  const auto entry = dovra::remote_host::png_to_bitmap_entry(file, kPixelLimit);
  if (!entry) return 0;
  check(entry->size() >= dovra::remote_host::kBitmapEntryHeaderBytes);
  const std::uint64_t width = little_endian_at(*entry, 4);
  const std::uint64_t height = little_endian_at(*entry, 8);
  check(little_endian_at(*entry, 0) == 40 && width > 0 && height > 0 && width * height <= kPixelLimit);
  const std::uint64_t row = (3 * width + 3) / 4 * 4;
  check(little_endian_at(*entry, 20) == row * height);
  check(entry->size() == 40 + row * height);
  return 0;
}
