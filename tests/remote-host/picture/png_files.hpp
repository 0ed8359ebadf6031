// Test support: PNG files made and read by libpng, a library independent of the one under test, in every
// colour type, bit depth and with the chunks the conversions must honour.
#pragma once

#include <png.h>
#include <zlib.h>

#include <algorithm>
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

// A valid PNG whose pixels are all zero (a palette of one black entry for colour type 3), written with zlib
// alone so that a huge picture costs the test only its compressed size: 10,000 x 10,000 at 1 bit is 11 KiB.
inline PngBytes blank_png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type) {
  PngBytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto put_u32 = [](PngBytes& to, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  auto chunk = [&](const char* type, const PngBytes& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    PngBytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_u32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  PngBytes header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {static_cast<std::uint8_t>(bit_depth), static_cast<std::uint8_t>(colour_type), 0, 0, 0});
  chunk("IHDR", header);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) chunk("PLTE", {0, 0, 0});
  const unsigned channels = colour_type == PNG_COLOR_TYPE_RGB ? 3 : colour_type == PNG_COLOR_TYPE_RGBA ? 4
                                                                : colour_type == PNG_COLOR_TYPE_GA ? 2 : 1;
  // Each row: filter byte 0, then zero bytes.
  std::uint64_t left = (1 + (std::uint64_t{width} * channels * static_cast<unsigned>(bit_depth) + 7) / 8) * height;
  z_stream stream{};
  deflateInit(&stream, Z_BEST_COMPRESSION);
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  std::vector<std::uint8_t> buffer(1 << 16);
  PngBytes compressed;
  int state = Z_OK;
  while (state != Z_STREAM_END) {
    const auto now = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = now;
    left -= now;
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      state = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      compressed.insert(compressed.end(), buffer.data(), stream.next_out);
    } while (stream.avail_out == 0 || (left == 0 && state != Z_STREAM_END));
  }
  deflateEnd(&stream);
  chunk("IDAT", compressed);
  chunk("IEND", {});
  return out;
}

// The IHDR's colour type of a PNG file.
inline int png_colour_type(const PngBytes& file) { return file.size() > 25 ? file[25] : -1; }

}  // namespace dovra::test
