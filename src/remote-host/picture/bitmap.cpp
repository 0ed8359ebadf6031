// Reading device-independent bitmaps into RGBA. Every offset and size is checked against the block in
// 64-bit arithmetic before it is used, so no header can make the reader step outside the block.
#include "remote-host/picture/bitmap.hpp"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace dovra::remote_host {
namespace {

// The header fields read, through biClrUsed at offset 32.
constexpr std::size_t kHeaderFieldsBytes = 36;
constexpr std::uint32_t kSmallestHeader = 40;
// Headers from this size on (BITMAPV3INFOHEADER and later) hold the alpha mask at offset 52.
constexpr std::uint32_t kHeaderWithAlphaMask = 56;
// Headers below this size hold no colour masks; the masks follow them.
constexpr std::uint32_t kHeaderWithMasks = 52;
constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;

std::uint32_t u32_at(std::span<const std::uint8_t> block, std::uint64_t at) {
  return static_cast<std::uint32_t>(block[at]) | static_cast<std::uint32_t>(block[at + 1]) << 8 |
         static_cast<std::uint32_t>(block[at + 2]) << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
}

// One colour channel's mask, with what scaling its value to 0..255 needs.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;

  explicit Channel(std::uint32_t m) : mask(m) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }

  // Scaled in 64 bits: a mask wider than 24 bits would overflow 32-bit arithmetic. The value never
  // exceeds max, so the result never exceeds 255.
  std::uint8_t of(std::uint32_t pixel) const {
    if (mask == 0) return 0;
    const std::uint64_t value = (pixel & mask) >> shift;
    if (max == 255) return static_cast<std::uint8_t>(value);
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
  }
};

struct Layout {
  Channel red{0}, green{0}, blue{0}, alpha{0};
  bool alpha_used = false;
  std::uint64_t header_bytes = 0;  // where the colour table, then the rows, begin
};

std::optional<Layout> read_layout(std::span<const std::uint8_t> block, std::uint32_t header, std::uint16_t bits,
                                  std::uint32_t compression) {
  Layout layout;
  if (compression == kRgb) {
    layout.red = Channel(0x00FF0000);
    layout.green = Channel(0x0000FF00);
    layout.blue = Channel(0x000000FF);
    layout.alpha = Channel(0xFF000000);
    layout.alpha_used = bits == 32;
    layout.header_bytes = header;
    return layout;
  }
  if (compression != kBitFields && compression != kAlphaBitFields) return std::nullopt;
  const std::uint64_t masks = header < kHeaderWithMasks ? header : kSmallestHeader;
  std::uint64_t masks_end = masks + 12;
  if (masks_end > block.size()) return std::nullopt;
  layout.red = Channel(u32_at(block, masks));
  layout.green = Channel(u32_at(block, masks + 4));
  layout.blue = Channel(u32_at(block, masks + 8));
  std::uint32_t alpha = 0;
  if (header >= kHeaderWithAlphaMask) {
    if (block.size() < kHeaderWithAlphaMask) return std::nullopt;
    alpha = u32_at(block, 52);
  } else if (compression == kAlphaBitFields) {
    masks_end += 4;
    if (masks_end > block.size()) return std::nullopt;
    alpha = u32_at(block, masks + 12);
  }
  layout.alpha = Channel(alpha);
  layout.alpha_used = alpha != 0;
  // Masks that follow the header push the rows back; rows never start inside the masks.
  layout.header_bytes = std::max<std::uint64_t>(header, masks_end);
  return layout;
}

void read_row(std::span<const std::uint8_t> row, std::uint16_t bits, std::uint32_t width, const Layout& layout,
              std::uint8_t* out) {
  for (std::uint32_t x = 0; x < width; ++x, out += 4) {
    std::uint32_t pixel = 0;
    if (bits == 32) {
      pixel = u32_at(row, std::uint64_t{4} * x);
    } else {
      const std::uint64_t at = std::uint64_t{3} * x;
      pixel = static_cast<std::uint32_t>(row[at]) | static_cast<std::uint32_t>(row[at + 1]) << 8 |
              static_cast<std::uint32_t>(row[at + 2]) << 16;
    }
    out[0] = layout.red.of(pixel);
    out[1] = layout.green.of(pixel);
    out[2] = layout.blue.of(pixel);
    out[3] = layout.alpha_used ? layout.alpha.of(pixel) : 255;
  }
}

}  // namespace

std::optional<RgbaPicture> bitmap_to_rgba(std::span<const std::uint8_t> bitmap, std::uint64_t max_pixels) {
  if (bitmap.size() < kHeaderFieldsBytes) return std::nullopt;
  const std::uint32_t header = u32_at(bitmap, 0);
  const auto width = static_cast<std::int32_t>(u32_at(bitmap, 4));
  const auto height = static_cast<std::int32_t>(u32_at(bitmap, 8));
  const auto bits = static_cast<std::uint16_t>(bitmap[14] | bitmap[15] << 8);
  const std::uint32_t compression = u32_at(bitmap, 16);
  const std::uint32_t colours = u32_at(bitmap, 32);
  if (header < kSmallestHeader || width <= 0 || height == 0 || (bits != 24 && bits != 32)) return std::nullopt;
  // In 64 bits, where the most negative height has a magnitude too.
  const std::int64_t signed_rows = height;
  const auto rows = static_cast<std::uint64_t>(signed_rows < 0 ? -signed_rows : signed_rows);
  const auto columns = static_cast<std::uint32_t>(width);
  if (static_cast<std::uint64_t>(columns) * rows > max_pixels) return std::nullopt;
  if (!decoded_size_allowed(columns, rows, "bitmap")) return std::nullopt;
  const auto layout = read_layout(bitmap, header, bits, compression);
  if (!layout) return std::nullopt;

  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(columns) * bits + 31) / 32 * 4;
  const std::uint64_t start = layout->header_bytes + std::uint64_t{4} * colours;
  if (start > bitmap.size() || row_bytes > (bitmap.size() - start) / rows) return std::nullopt;

  RgbaPicture picture{columns, static_cast<std::uint32_t>(rows), {}};
  picture.pixels.resize(static_cast<std::size_t>(columns) * rows * 4);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t source = height > 0 ? rows - 1 - r : r;
    read_row(bitmap.subspan(start + source * row_bytes, row_bytes), bits, columns, *layout,
             picture.pixels.data() + r * columns * 4);
  }
  if (layout->alpha_used && alpha_all_zero(picture.pixels)) make_opaque(picture.pixels);
  return picture;
}

bool decoded_size_allowed(std::uint64_t width, std::uint64_t height, const char* what) {
  // Both sizes come from 32-bit header fields, so the product cannot overflow 64 bits.
  const std::uint64_t decoded = width * height * 4;
  if (decoded <= kDecodedPictureLimit) return true;
  std::fprintf(stderr,
               "clipboard: a %s of %" PRIu64 " x %" PRIu64 " pixels would take %" PRIu64
               " bytes decoded, more than the limit of %" PRIu64 "; it is dropped\n",
               what, width, height, decoded, kDecodedPictureLimit);
  return false;
}

bool alpha_all_zero(std::span<const std::uint8_t> rgba) {
  for (std::size_t at = 3; at < rgba.size(); at += 4)
    if (rgba[at] != 0) return false;
  return true;
}

void make_opaque(std::span<std::uint8_t> rgba) {
  for (std::size_t at = 3; at < rgba.size(); at += 4) rgba[at] = 255;
}

std::optional<std::span<const std::uint8_t>> bitmap_of_bmp_file(std::span<const std::uint8_t> file) {
  if (file.size() < kBmpFileHeaderBytes || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  return file.subspan(kBmpFileHeaderBytes);
}

PictureBytes bmp_file(std::span<const std::uint8_t> bitmap, std::uint32_t header_bytes) {
  PictureBytes file{'B', 'M'};
  file.reserve(kBmpFileHeaderBytes + bitmap.size());
  auto put_u32 = [&file](std::uint64_t value) {
    const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
    for (int shift = 0; shift < 32; shift += 8) file.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put_u32(kBmpFileHeaderBytes + bitmap.size());
  put_u32(0);
  put_u32(kBmpFileHeaderBytes + static_cast<std::uint64_t>(header_bytes));
  file.insert(file.end(), bitmap.begin(), bitmap.end());
  return file;
}

}  // namespace dovra::remote_host
