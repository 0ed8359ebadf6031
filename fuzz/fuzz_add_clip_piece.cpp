// Feeds clipboard-image pieces in any order and shape, with pieces of a quarter of the limit so that the
// limit is reached, and checks the buffer against a plain model of what was appended. The buffer takes
// a small limit: the logic is the same as at the real one, and each input stays quick to decode.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "remote-proto/clip_image.hpp"

namespace {

using dovra::remote_proto::ClipImageBuffer;
using dovra::sync_proto::Bytes;

constexpr std::size_t kLimit = 4096;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// A piece of a quarter of the limit, or one byte more: four of the first make exactly the limit. Its
// bytes are kept so the model need not decode it again.
struct LargePiece {
  Bytes bytes;
  std::string text;
  explicit LargePiece(std::size_t size)
      : bytes(size, 0x5A), text(dovra::sync_proto::base64_encode(bytes)) {}
};

const LargePiece& large_piece(bool one_more) {
  static const LargePiece quarter(kLimit / 4);
  static const LargePiece quarter_and_one(kLimit / 4 + 1);
  return one_more ? quarter_and_one : quarter;
}

// What a correct buffer holds: the decoded pieces of the current image, unless one was bad or too many.
struct Model {
  Bytes bytes;
  bool spoiled = false;

  void add(const std::optional<Bytes>& piece) {
    if (!spoiled && piece && bytes.size() + piece->size() <= kLimit) {
      bytes.insert(bytes.end(), piece->begin(), piece->end());
    } else {
      spoiled = true;
      bytes.clear();
    }
  }
};

}  // namespace

// Each record: a control byte (bit 0: last; bits 1-3: 6 and 7 pick a large piece, other values a small
// one), and for a small piece a length byte and that many bytes of text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ClipImageBuffer buffer;
  buffer.limit = kLimit;
  Model model;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    const bool last = (control & 1) != 0;
    const int kind = (control >> 1) & 7;
    std::string_view text;
    if (kind >= 6) {
      const auto& piece = large_piece(kind == 7);
      text = piece.text;
      model.add(piece.bytes);
    } else {
      const std::size_t wanted = at < size ? data[at++] : 0;
      const std::size_t length = std::min(wanted, size - at);
      text = {reinterpret_cast<const char*>(data + at), length};
      at += length;
      model.add(dovra::sync_proto::base64_decode(text));
    }

    const auto handed = dovra::remote_proto::add_clip_piece(buffer, text, last);
    check(buffer.bytes.size() <= kLimit && buffer.bytes.capacity() <= kLimit);
    check(!buffer.failed || buffer.bytes.capacity() == 0);
    if (!last) {
      check(!handed && buffer.failed == model.spoiled && buffer.bytes == model.bytes);
      continue;
    }
    const bool whole = !model.spoiled && !model.bytes.empty();
    check(handed.has_value() == whole && (!handed || *handed == model.bytes));
    check(!buffer.failed && buffer.bytes.empty());
    model = Model{};
  }
  return 0;
}
