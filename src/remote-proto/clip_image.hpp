// Clipboard images on the data channel: cutting PNG bytes into Base64 pieces, and joining the pieces that
// arrive back into one image.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync-proto/encoding.hpp"

namespace dovra::remote_proto {

// Bytes of the image per piece: a multiple of 3, so every piece but the last is 40,960 Base64
// characters without padding, which keeps each message well inside a data-channel message.
inline constexpr std::size_t kClipPieceBytes = 30720;
// The largest image sent or taken (40 MiB): bounds what a viewer can make this side hold.
inline constexpr std::size_t kClipImageLimit = 41943040;

struct ClipPiece {
  std::string data;  // Base64 of the piece's bytes
  bool last = false;
};

// At least one piece: an empty image gives one empty, last piece.
std::vector<ClipPiece> split_clip_image(std::span<const std::uint8_t> image);

// The image being collected, one per session, touched only by the session task.
struct ClipImageBuffer {
  sync_proto::Bytes bytes;  // the decoded pieces taken so far
  bool failed = false;      // a bad piece or an overlong image spoiled the current image
  // The longest image taken; smaller only where a fuzz target wants the limit within quick reach.
  std::size_t limit = kClipImageLimit;
};

// Takes one piece in arrival order; returns the whole image at its last piece, unless the image was
// spoiled (a bad piece, or longer than the buffer's limit) or empty. A last piece always ends the image: the next piece starts a fresh one.
std::optional<sync_proto::Bytes> add_clip_piece(ClipImageBuffer& buffer, std::string_view data, bool last);

}  // namespace dovra::remote_proto
