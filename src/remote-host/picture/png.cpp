// libspng behind the clipboard's two PNG conversions; its contexts live only inside one call.
#include "remote-host/picture/png.hpp"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace dovra::remote_host {
namespace {

struct ContextFree {
  // Every early return below frees its context through this deleter.
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// 72 dots per inch, in the bitmap header's pixels per metre.
constexpr std::uint32_t kPixelsPerMetre = 2835;

void put_u16(PictureBytes& out, std::uint16_t value) {
  // The bitmap header is little-endian, so the low byte goes first.
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(PictureBytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The colour over white that a pixel of this alpha shows: c' = (c a + (255 - a) 255 + 127) / 255.
std::uint8_t over_white(std::uint8_t colour, std::uint8_t alpha) {
  // For example, colour 100 at alpha 128 gives (12800 + 32385 + 127) / 255 = 177. Alpha 255 gives
  // back the colour itself, and alpha 0 gives 255. The largest possible sum is 65152, which keeps
  // the result at most 255.
  return static_cast<std::uint8_t>((colour * alpha + (255 - alpha) * 255 + 127) / 255);
}

PictureBytes bitmap_entry(const RgbaPicture& picture) {
  // Each row is padded to a multiple of four bytes. A width of 5 gives 15 bytes of pixels, rounded
  // to 16, so one padding byte.
  const std::uint64_t row_bytes = (3ull * picture.width + 3) / 4 * 4;
  const std::uint64_t pixel_bytes = row_bytes * picture.height;
  PictureBytes entry;
  entry.reserve(kBitmapEntryHeaderBytes + pixel_bytes);
  put_u32(entry, kBitmapEntryHeaderBytes);
  put_u32(entry, picture.width);
  put_u32(entry, picture.height);  // positive: rows bottom-up
  put_u16(entry, 1);               // planes
  put_u16(entry, 24);              // bits per pixel
  put_u32(entry, 0);               // BI_RGB
  put_u32(entry, static_cast<std::uint32_t>(pixel_bytes));
  put_u32(entry, kPixelsPerMetre);
  put_u32(entry, kPixelsPerMetre);
  put_u32(entry, 0);  // colours used
  put_u32(entry, 0);  // colours important
  const std::size_t padding = row_bytes - 3ull * picture.width;
  // The source rows run top-down and the entry's rows bottom-up, so r counts from height - 1 down
  // to 0. Testing r-- > 0 stops without wrapping the unsigned counter.
  for (std::uint64_t r = picture.height; r-- > 0;) {
    const std::uint8_t* pixel = picture.pixels.data() + r * picture.width * 4;
    for (std::uint32_t x = 0; x < picture.width; ++x, pixel += 4) {
      // The bitmap stores each pixel as blue, green, red, taken from the picture's R, G, B, A
      // bytes with the alpha folded in.
      entry.push_back(over_white(pixel[2], pixel[3]));
      entry.push_back(over_white(pixel[1], pixel[3]));
      entry.push_back(over_white(pixel[0], pixel[3]));
    }
    entry.insert(entry.end(), padding, std::uint8_t{0});
  }
  return entry;
}

}  // namespace

std::optional<PictureBytes> encode_png(const RgbaPicture& picture) {
  Context context(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!context) return std::nullopt;
  // The encoder writes into its own memory buffer, which is collected after encoding.
  spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = picture.width;
  header.height = picture.height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(context.get(), &header) != 0) return std::nullopt;
  // libspng takes the pixels as writable memory but only reads them.
  void* pixels = const_cast<std::uint8_t*>(picture.pixels.data());
  // SPNG_ENCODE_FINALIZE finishes the file, so the buffer holds a complete PNG.
  if (spng_encode_image(context.get(), pixels, picture.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    return std::nullopt;
  std::size_t length = 0;
  int error = 0;
  // The buffer returned by libspng belongs to the caller, so it is released with free once its
  // bytes are copied.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(context.get(), &length, &error), &std::free);
  if (!buffer || error != 0) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return PictureBytes(bytes, bytes + length);
}

std::optional<PictureBytes> bitmap_to_png(std::span<const std::uint8_t> bitmap, std::uint64_t max_pixels) {
  auto picture = bitmap_to_rgba(bitmap, max_pixels);
  if (!picture) return std::nullopt;
  return encode_png(*picture);
}

std::optional<PictureBytes> png_to_bitmap_entry(std::span<const std::uint8_t> png, std::uint64_t max_pixels) {
  Context context(spng_ctx_new(0));
  if (!context) return std::nullopt;
  // Chunk memory is capped before any data is read.
  spng_set_chunk_limits(context.get(), kPngDecoderLimit, kPngDecoderLimit);
  if (spng_set_png_buffer(context.get(), png.data(), png.size()) != 0) return std::nullopt;
  spng_ihdr header{};
  if (spng_get_ihdr(context.get(), &header) != 0) return std::nullopt;
  // These checks use only the header, before the pixel buffer is allocated. For example, 10,000 x
  // 10,000 passes max_pixels, but its 400,000,000 RGBA bytes exceed the decoded-size limit, so it
  // is refused on the next line.
  if (header.width == 0 || header.height == 0 ||
      static_cast<std::uint64_t>(header.width) * header.height > max_pixels)
    return std::nullopt;
  if (!decoded_size_allowed(header.width, header.height, "PNG")) return std::nullopt;
  std::size_t size = 0;
  if (spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
  RgbaPicture picture{header.width, header.height, PictureBytes(size)};
  // SPNG_DECODE_TRNS turns a transparency chunk into alpha, which bitmap_entry then composes over
  // white.
  if (spng_decode_image(context.get(), picture.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
    return std::nullopt;
  return bitmap_entry(picture);
}

}  // namespace dovra::remote_host
