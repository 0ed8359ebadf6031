// PNG on the clipboard, through libspng: RGBA pixels (and so any bitmap) to a PNG file, and a received
// PNG to the 24-bit bitmap that programs reading only bitmaps are given, composed over white.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "remote-host/picture/bitmap.hpp"

namespace dovra::remote_host {

// What the decoder may spend on the chunks it reads and keeps, the same as on the pixels it produces:
// enough for any real picture's metadata, far less than a hostile file could ask for.
inline constexpr std::size_t kPngDecoderLimit = kDecodedPictureLimit;
// The header of the bitmap entry: a BITMAPINFOHEADER, no masks, no colour table.
inline constexpr std::uint32_t kBitmapEntryHeaderBytes = 40;

// A PNG of colour type RGBA, 8 bits per channel, the encoder's default compression and filters.
std::optional<PictureBytes> encode_png(const RgbaPicture& picture);

// A bitmap (as bitmap_to_rgba reads it) as a PNG; none when the bitmap is refused or encoding fails.
std::optional<PictureBytes> bitmap_to_png(std::span<const std::uint8_t> bitmap,
                                          std::uint64_t max_pixels = kMaxPicturePixels);

// The bitmap entry of a PNG: a 40-byte BITMAPINFOHEADER (24 bits, rows bottom-up, 72 dpi) and the rows,
// each pixel composed over white and each row padded to four bytes. Palettes, low bit depths, grey and
// transparency chunks are expanded, 16-bit channels reduced to 8. None when the file does not decode,
// has no pixels, more than `max_pixels`, or more than the decoded-size limit (checked from its header).
std::optional<PictureBytes> png_to_bitmap_entry(std::span<const std::uint8_t> png,
                                                std::uint64_t max_pixels = kMaxPicturePixels);

}  // namespace dovra::remote_host
