// Cutting and joining clipboard-image pieces; the collected bytes never grow, nor reserve room, beyond the
// image limit, and a spoiled image gives its memory back at once.
#include "remote-proto/clip_image.hpp"

#include <algorithm>
#include <utility>

namespace dovra::remote_proto {
namespace {

// Swapping with an empty vector gives back the capacity as well, which clear() would keep, so a
// spoiled image frees its memory at once.
void release(sync_proto::Bytes& bytes) {
  sync_proto::Bytes().swap(bytes);
}

void append_piece(sync_proto::Bytes& bytes, const sync_proto::Bytes& piece, std::size_t limit) {
  const std::size_t needed = bytes.size() + piece.size();
  if (needed > bytes.capacity()) {
    // Grows by doubling but never reserves past the limit, and `needed` is already known to fit.
    // Example: with capacity 30,720, a second full piece needs 61,440, so 61,440 is reserved; near
    // the 40 MiB limit the doubled size is cut to the limit.
    bytes.reserve(std::min(std::max(needed, 2 * bytes.capacity()), limit));
  }
  bytes.insert(bytes.end(), piece.begin(), piece.end());
}

}  // namespace

std::vector<ClipPiece> split_clip_image(std::span<const std::uint8_t> image) {
  // Rounds up and never gives zero. Example: 61,441 bytes make 3 pieces of 30,720, 30,720 and 1
  // byte, and 0 bytes make one empty piece.
  const std::size_t count = std::max<std::size_t>(1, (image.size() + kClipPieceBytes - 1) / kClipPieceBytes);
  std::vector<ClipPiece> pieces;
  pieces.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t start = k * kClipPieceBytes;
    const std::size_t length = std::min(kClipPieceBytes, image.size() - start);
    pieces.push_back({sync_proto::base64_encode(image.subspan(start, length)), k + 1 == count});
  }
  return pieces;
}

std::optional<sync_proto::Bytes> add_clip_piece(ClipImageBuffer& buffer, std::string_view data, bool last) {
  auto piece = sync_proto::base64_decode(data);
  if (!piece) {
    buffer.failed = true;
    release(buffer.bytes);
  } else if (buffer.failed) {
    release(buffer.bytes);
  } else if (piece->size() > buffer.limit - buffer.bytes.size()) {
    buffer.failed = true;
    release(buffer.bytes);
  } else {
    append_piece(buffer.bytes, *piece, buffer.limit);
  }
  if (!last) {
    return std::nullopt;
  }
  // Both the bytes and the spoiled flag are taken out, so the buffer is fresh for the next image
  // whatever happened to this one.
  sync_proto::Bytes image = std::exchange(buffer.bytes, {});
  const bool failed = std::exchange(buffer.failed, false);
  if (failed || image.empty()) {
    return std::nullopt;
  }
  return image;
}

}  // namespace dovra::remote_proto
