// The host's own work per file piece, apart from the connection: Base64 and the JSON message each way for
// 32 KiB pieces. Printed as microseconds per piece and the MB/s that work alone would allow, so that a
// transfer slower than that is known to lose its time elsewhere (SCTP, the backlog wait, the viewer).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "remote-host/send_files.hpp"
#include "remote-proto/control.hpp"
#include "sync-proto/encoding.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPieces = 4096;  // 128 MiB

template <class F>
void measure(const char* what, F step) {
  const auto start = Clock::now();
  for (int i = 0; i < kPieces; ++i) step(i);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double per_piece_us = seconds * 1e6 / kPieces;
  const double mbs = static_cast<double>(kPieces) * dovra::remote_host::kFilePieceBytes / 1e6 / seconds;
  std::printf("%-34s %8.1f us per piece  %8.0f MB/s\n", what, per_piece_us, mbs);
}

}  // namespace

int main() {
  using namespace dovra;
  std::vector<std::uint8_t> piece(remote_host::kFilePieceBytes);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  const std::string data = sync_proto::base64_encode(piece);
  const std::string message = remote_proto::write_output(remote_proto::output::Chunk{1, data});
  std::size_t sink = 0;

  measure("sending: Base64", [&](int) { sink += sync_proto::base64_encode(piece).size(); });
  measure("sending: the chunk message", [&](int i) {
    sink += remote_proto::write_output(remote_proto::output::Chunk{static_cast<std::uint32_t>(i), data}).size();
  });
  measure("receiving: reading the message", [&](int) {
    auto input = remote_proto::deserialize_input(message);
    sink += input ? std::get<remote_proto::input::Chunk>(*input).data.size() : 0;
  });
  measure("receiving: Base64", [&](int) { sink += sync_proto::base64_decode(data)->size(); });
  std::printf("(%zu bytes handled)\n", sink);
  return 0;
}
