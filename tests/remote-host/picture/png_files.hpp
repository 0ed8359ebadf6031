// Test support: PNG files made and read by libpng, a library independent of the one under test, in every
// colour type, bit depth and with the chunks the conversions must honour.
#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {

using PngBytes = std::vector<std::uint8_t>;

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int bit_depth = 8;
  int colour_type = PNG_COLOR_TYPE_RGB;
  bool interlaced = false;
  std::vector<std::vector<std::uint8_t>> rows;  // packed as the PNG stores them (big-endian 16-bit)
  std::vector<png_color> palette;
  std::vector<std::uint8_t> palette_alpha;  // tRNS for a palette
  std::optional<png_color_16> transparent;  // tRNS for grey or RGB
  // A text chunk of this many bytes before the pixels: decoders keep text, so it costs them memory.
  std::size_t comment_bytes = 0;
};

inline PngSpec png_spec(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bit_depth = bit_depth;
  spec.colour_type = colour_type;
  return spec;
}

inline PngBytes write_png(const PngSpec& spec) {
  PngBytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* bytes = static_cast<PngBytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty())
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  if (!spec.palette_alpha.empty())
    png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()), nullptr);
  if (spec.transparent) {
    png_color_16 colour = *spec.transparent;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  std::string comment(spec.comment_bytes, 'x');
  std::string key = "Comment";
  png_text text{};
  if (spec.comment_bytes > 0) {
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = key.data();
    text.text = comment.data();
    text.text_length = comment.size();
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  if (spec.interlaced) png_set_interlace_handling(png);
  std::vector<png_bytep> rows;
  for (const auto& row : spec.rows) rows.push_back(const_cast<png_bytep>(row.data()));
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads any PNG into 8-bit RGBA, rows from the top.
inline std::optional<DecodedPng> read_png(const PngBytes& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedPng decoded{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

// The IHDR's colour type of a PNG file.
inline int png_colour_type(const PngBytes& file) { return file.size() > 25 ? file[25] : -1; }

}  // namespace dovra::test
