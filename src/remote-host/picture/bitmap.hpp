// Device-independent bitmaps as the clipboard carries them: reading one (header, colour masks, rows in
// either order) into RGBA pixels, the all-transparent test, and the 14-byte file header that turns the
// bitmap into a BMP file and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dovra::remote_host {

using PictureBytes = std::vector<std::uint8_t>;

// The largest picture either conversion takes: 10,000 x 10,000 pixels, 400 MB as RGBA.
inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;
// What decoding one picture may produce, its RGBA pixels (4 bytes each): 64 MiB, 4096 x 4096 pixels. A
// picture file is small for what it decodes to (11 KiB of PNG can announce 10,000 x 10,000 pixels), so
// the size its header announces is checked before anything is allocated or decoded.
inline constexpr std::uint64_t kDecodedPictureLimit = 64u * 1024u * 1024u;
// A BMP file's own header before the bitmap: "BM", the file size, two reserved words, the pixel offset.
inline constexpr std::size_t kBmpFileHeaderBytes = 14;

struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureBytes pixels;  // R, G, B, A per pixel, rows from the top
};

// Whether a picture of this size decodes within kDecodedPictureLimit; when not, says so on the log, naming
// `what` (the picture's kind) and the sizes.
bool decoded_size_allowed(std::uint64_t width, std::uint64_t height, const char* what);

// Reads a 24- or 32-bit bitmap (BI_RGB, BI_BITFIELDS or BI_ALPHABITFIELDS; any header from 40 bytes on,
// colour table skipped, rows bottom-up or top-down). None for anything else, for a block too short
// for what its header announces, and for a picture beyond the decoded-size limit. A picture whose alpha is used but zero everywhere comes out opaque:
// programs that do not write alpha leave it zero, and a fully transparent picture is never what was meant.
std::optional<RgbaPicture> bitmap_to_rgba(std::span<const std::uint8_t> bitmap,
                                          std::uint64_t max_pixels = kMaxPicturePixels);

// True when every pixel's alpha byte (every fourth byte) is 0; true for no pixels.
bool alpha_all_zero(std::span<const std::uint8_t> rgba);
// Sets every pixel's alpha byte to 255.
void make_opaque(std::span<std::uint8_t> rgba);

// The bitmap inside a BMP file (after its 14-byte header, which must start with "BM"); none otherwise.
std::optional<std::span<const std::uint8_t>> bitmap_of_bmp_file(std::span<const std::uint8_t> file);
// A BMP file of a bitmap whose header and masks take `header_bytes` (its colour table included).
PictureBytes bmp_file(std::span<const std::uint8_t> bitmap, std::uint32_t header_bytes);

}  // namespace dovra::remote_host
