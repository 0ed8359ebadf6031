// The inbox under a flood, on a test clock, in two rows.
// offers: a stranger's valid sealed messages of another kind, at the rate the meeting point was seen to
//   deliver them, fill the seen-envelope memory; real offers follow, each reply also carrying a copy of the
//   offer before it. Prints how many offers and how many copies came through, what the heap grew by over
//   the flood, and what the memory costs filled to its bound.
// replay: a supporter's offer is delivered, then a hostile meeting point feeds more envelopes than the
//   memory holds, each dated at its own second (or a given number of seconds ahead of it), and replays the
//   offer some seconds after its date (inside the window in which it still opens, or once the flood is
//   over if it lasts longer), beside a fresh offer. Prints whether the copy and the fresh offer were
//   delivered, the time each envelope of the flood took, and the memory held.
//   bench_seen                    both rows with their defaults
//   bench_seen offers [flood messages = 66000] [per second = 1048] [offers = 37] [over seconds = 182]
//   bench_seen replay [flood messages = 263000] [per second = 2615] [replay after seconds = 103]
//                     [flood dated ahead by seconds = 0]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

double mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

long argument(int argc, char** argv, int index, long fallback) {
  return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

// A host's client on a scripted meeting point that answers each poll with the entries the row gives it,
// and one stranger that seals them.
class Inbox {
 public:
  Inbox() {
    auto host = sync_proto::generate_identity();
    auto stranger = sync_proto::generate_identity();
    if (!host || !stranger) fail("no randomness for the keys");
    stranger_ = std::make_unique<sync_proto::IdentityKeys>(std::move(*stranger));
    host_sign_ = sync_proto::signing_public_key(host->signing_seed());
    host_seal_ = sync_proto::sealing_public_key(host->sealing_secret());
    // Named rather than braced in the call: GCC 12 at -O3 takes the braced temporary's HttpSettings for
    // maybe uninitialized (-Wmaybe-uninitialized, a false alarm), which would stop the release build.
    remote::MeetingPointOptions options;
    options.clock = [now = now_] { return now->load(); };
    auto client = remote::MeetingPoint::create(server_.address(), std::move(*host), std::move(options));
    if (!client) fail(remote::remote_error_text(client.error()));
    client_ = std::move(*client);
  }

  std::string seal(std::string_view kind, const nlohmann::json& body, std::int64_t ts) const {
    auto sealed = remote_proto::seal_message(*stranger_, host_sign_, host_seal_, kind, body, ts);
    if (!sealed) fail("sealing failed");
    return sync_proto::base64_encode(*sealed);
  }

  std::vector<remote_proto::OpenedMessage> poll(std::int64_t at, std::vector<std::string> entries) {
    {
      std::lock_guard lock(mutex_);
      messages_ = std::move(entries);
    }
    now_->store(at);
    auto delivered = client_->inbox(25);
    if (!delivered) fail("poll failed: " + remote::remote_error_text(delivered.error()));
    return std::move(*delivered);
  }

  // A flood of messages of another kind at `rate` a second from `start`, each dated `ahead` seconds after
  // the second it is polled; returns how many were delivered.
  long flood(long count, long rate, std::int64_t start, std::int64_t ahead = 0) {
    long delivered = 0;
    for (long sent = 0; sent < count;) {
      const std::int64_t at = start + sent / rate;
      std::vector<std::string> batch;
      for (; sent < count && batch.size() < kPerReply; ++sent) batch.push_back(seal("note", {{"n", sent}}, at + ahead));
      delivered += static_cast<long>(poll(at, std::move(batch)).size());
    }
    return delivered;
  }

 private:
  [[noreturn]] static void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
  }

  std::mutex mutex_;
  std::vector<std::string> messages_;
  test::ScriptedServer server_{[this](const test::CapturedRequest&) {
    std::lock_guard lock(mutex_);
    return test::http_reply(200, nlohmann::json{{"messages", messages_}}.dump());
  }};
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(kStart);
  std::unique_ptr<sync_proto::IdentityKeys> stranger_;
  sync_proto::Key32 host_sign_{};
  sync_proto::Key32 host_seal_{};
  std::shared_ptr<remote::MeetingPoint> client_;
};

void offers_row(long flood, long rate, long offers, long span) {
  Inbox inbox;
  const std::size_t heap_before = heap_in_use();
  const long flooded = inbox.flood(flood, rate, kStart);
  const std::size_t heap_after_flood = heap_in_use();
  const std::int64_t flood_end = kStart + flood / rate;

  long offers_in = 0;
  long copies_in = 0;
  std::string previous;
  for (long i = 0; i < offers; ++i) {
    const std::int64_t at = flood_end + (offers > 1 ? i * span / (offers - 1) : 0);
    const std::string offer = inbox.seal("offer", {{"session", "real " + std::to_string(i)}}, at);
    std::vector<std::string> entries{offer};
    if (!previous.empty()) entries.push_back(previous);
    for (const auto& message : inbox.poll(at, std::move(entries))) {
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
              remote::kMaxSeenNonces, mebibytes(heap_after_flood - heap_before),
              flooded > 0 ? static_cast<double>(heap_after_flood - heap_before) / static_cast<double>(flooded) : 0.0);
  std::printf("real offers delivered: %ld of %ld over %ld s\n", offers_in, offers, span);
  std::printf("copies of an earlier offer delivered: %ld of %ld\n", copies_in, offers > 0 ? offers - 1 : 0);

  const std::size_t heap_empty = heap_in_use();
  remote::SeenNonces full(remote::kMaxSeenNonces);
  for (std::size_t i = 0; i < remote::kMaxSeenNonces; ++i) full.enter(std::to_string(i), kStart, kStart);
  const std::size_t cost = heap_in_use() - heap_empty;
  std::printf("memory filled to its bound: %.1f MiB, %.0f bytes an entry\n", mebibytes(cost),
              static_cast<double>(cost) / static_cast<double>(remote::kMaxSeenNonces));
  full.forget_expired(kStart + remote::kSeenNonceSeconds + 1);
  std::printf("once its entries expired: %.2f MiB\n", mebibytes(heap_in_use() - heap_empty));
}

void replay_row(long flood, long rate, long after, long ahead) {
  Inbox inbox;
  const std::string offer = inbox.seal("offer", {{"session", "supporter"}}, kStart);
  const bool offer_in = inbox.poll(kStart, {offer}).size() == 1;

  const std::size_t heap_before = heap_in_use();
  const auto began = std::chrono::steady_clock::now();
  const long flooded = inbox.flood(flood, rate, kStart, ahead);
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - began;
  const std::size_t held = heap_in_use() - heap_before;

  // Never before the flood's last poll: a clock going back would be another test.
  const std::int64_t replay_at = std::max<std::int64_t>(kStart + after, kStart + (flood - 1) / rate);
  bool copy_in = false;
  bool fresh_in = false;
  const std::string fresh = inbox.seal("offer", {{"session", "fresh"}}, replay_at);
  for (const auto& message : inbox.poll(replay_at, {offer, fresh})) {
    (message.body["session"] == "fresh" ? fresh_in : copy_in) = true;
  }
  std::printf("supporter's offer delivered: %s\n", offer_in ? "yes" : "no");
  std::printf("replay flood: %ld of %ld messages dated %ld s ahead taken over %ld s (%ld a second), %.0f us each "
              "to seal and take\n",
              flooded, flood, ahead, flood / rate, rate, flood > 0 ? took.count() / static_cast<double>(flood) : 0.0);
  std::printf("memory held after the flood: %.1f MiB (bound of %zu entries)\n", mebibytes(held),
              remote::kMaxSeenNonces);
  std::printf("the offer replayed %lld s after its date: %s\n", static_cast<long long>(replay_at - kStart),
              copy_in ? "delivered again as a new request" : "refused");
  std::printf("a fresh offer beside it: %s\n", fresh_in ? "delivered" : "refused");
}

}  // namespace

int main(int argc, char** argv) {
  // With no row named, both run with their defaults.
  const std::string_view row = argc > 1 ? argv[1] : "";
  if (!row.empty() && row != "offers" && row != "replay") {
    std::fprintf(stderr, "usage: bench_seen [offers|replay] [numbers...]\n");
    return 2;
  }
  if (row.empty() || row == "offers") {
    std::printf("-- offers\n");
    offers_row(argument(argc, argv, 2, 66'000), argument(argc, argv, 3, 1'048), argument(argc, argv, 4, 37),
               argument(argc, argv, 5, 182));
  }
  if (row.empty() || row == "replay") {
    std::printf("-- replay\n");
    replay_row(argument(argc, argv, 2, 263'000), argument(argc, argv, 3, 2'615), argument(argc, argv, 4, 103),
               argument(argc, argv, 5, 0));
  }
  return 0;
}
