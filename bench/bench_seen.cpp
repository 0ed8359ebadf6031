// The inbox under a flood, on a test clock: a stranger's valid sealed messages of another kind, at the
// rate the meeting point was seen to deliver them, fill the seen-envelope memory; real offers follow, each
// reply also carrying a copy of the offer before it. Prints how many offers and how many copies came
// through, what the heap grew by over the flood, and what the memory costs filled to its bound.
//   bench_seen [flood messages = 66000] [per second = 1048] [offers = 37] [over seconds = 182]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/scripted_server.hpp"
#include "remote/seen_nonces.hpp"
#include "remote/signal.hpp"
#include "sync-proto/encoding.hpp"

namespace {

using namespace dovra;

constexpr std::int64_t kStart = 1'800'000'000;
constexpr std::size_t kPerReply = remote::kMaxInboxEntries;

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

long argument(int argc, char** argv, int index, long fallback) {
  return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long flood = argument(argc, argv, 1, 66'000);
  const long rate = argument(argc, argv, 2, 1'048);
  const long offers = argument(argc, argv, 3, 37);
  const long span = argument(argc, argv, 4, 182);

  auto host = sync_proto::generate_identity();
  auto stranger = sync_proto::generate_identity();
  if (!host || !stranger) return 1;
  const auto host_sign = sync_proto::signing_public_key(host->signing_seed());
  const auto host_seal = sync_proto::sealing_public_key(host->sealing_secret());
  const auto seal = [&](std::string_view kind, const nlohmann::json& body, std::int64_t ts) {
    return sync_proto::base64_encode(*remote_proto::seal_message(*stranger, host_sign, host_seal, kind, body, ts));
  };

  std::mutex mutex;
  std::vector<std::string> messages;
  test::ScriptedServer server([&](const test::CapturedRequest&) {
    std::lock_guard lock(mutex);
    return test::http_reply(200, nlohmann::json{{"messages", messages}}.dump());
  });
  auto now = std::make_shared<std::atomic<std::int64_t>>(kStart);
  sync_proto::IdentityKeys keys = *host;
  // Named rather than braced in the call: GCC 12 at -O3 takes the braced temporary's HttpSettings for
  // maybe uninitialized (-Wmaybe-uninitialized, a false alarm), which would stop the release build.
  remote::MeetingPointOptions options;
  options.clock = [now] { return now->load(); };
  auto client = remote::MeetingPoint::create(server.address(), std::move(keys), std::move(options));
  if (!client) return 1;
  const auto poll = [&](std::int64_t at, std::vector<std::string> entries) {
    {
      std::lock_guard lock(mutex);
      messages = std::move(entries);
    }
    now->store(at);
    auto delivered = (*client)->inbox(25);
    if (!delivered) {
      std::fprintf(stderr, "poll failed: %s\n", remote::remote_error_text(delivered.error()).c_str());
      std::exit(1);
    }
    return std::move(*delivered);
  };

  const std::size_t heap_before = heap_in_use();
  long flooded = 0;
  for (long sent = 0; sent < flood;) {
    const std::int64_t at = kStart + sent / rate;
    std::vector<std::string> batch;
    for (; sent < flood && batch.size() < kPerReply; ++sent) batch.push_back(seal("note", {{"n", sent}}, at));
    flooded += static_cast<long>(poll(at, std::move(batch)).size());
  }
  const std::size_t heap_after_flood = heap_in_use();
  const std::int64_t flood_end = kStart + flood / rate;

  long offers_in = 0;
  long copies_in = 0;
  std::string previous;
  for (long i = 0; i < offers; ++i) {
    const std::int64_t at = flood_end + (offers > 1 ? i * span / (offers - 1) : 0);
    const std::string offer = seal("offer", {{"session", "real " + std::to_string(i)}}, at);
    std::vector<std::string> entries{offer};
    if (!previous.empty()) entries.push_back(previous);
    for (const auto& message : poll(at, std::move(entries))) {
      if (message.kind != "offer") continue;
      if (message.body["session"] == "real " + std::to_string(i)) {
        ++offers_in;
      } else {
        ++copies_in;
      }
    }
    previous = offer;
  }

  std::printf("flood: %ld of %ld messages of another kind taken in %lld s (%ld a second)\n", flooded, flood,
              static_cast<long long>(flood_end - kStart), rate);
  std::printf("memory of %zu entries: heap grew by %.1f MiB over the flood (%.0f bytes a message taken)\n",
              remote::kMaxSeenNonces, static_cast<double>(heap_after_flood - heap_before) / (1024.0 * 1024.0),
              flooded > 0 ? static_cast<double>(heap_after_flood - heap_before) / static_cast<double>(flooded) : 0.0);
  std::printf("real offers delivered: %ld of %ld over %ld s\n", offers_in, offers, span);
  std::printf("copies of an earlier offer delivered: %ld of %ld\n", copies_in, offers > 0 ? offers - 1 : 0);

  const std::size_t heap_empty = heap_in_use();
  remote::SeenNonces full(remote::kMaxSeenNonces);
  for (std::size_t i = 0; i < remote::kMaxSeenNonces; ++i) full.enter(std::to_string(i), kStart);
  const std::size_t cost = heap_in_use() - heap_empty;
  std::printf("memory filled to its bound: %.1f MiB, %.0f bytes an entry\n", static_cast<double>(cost) / (1024.0 * 1024.0),
              static_cast<double>(cost) / static_cast<double>(remote::kMaxSeenNonces));
  full.forget_expired(kStart + remote::kSeenNonceSeconds + 1);
  std::printf("once its entries expired: %.2f MiB\n", static_cast<double>(heap_in_use() - heap_empty) / (1024.0 * 1024.0));
  return 0;
}
