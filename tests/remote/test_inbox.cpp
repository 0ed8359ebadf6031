// The inbox pipeline: every entry of a long poll opened and checked, replays dropped through the
// seen-nonce cache, its pruning after 240 s and its bound, all on a test clock.
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote/client_fixture.hpp"
#include "sync-proto/encoding.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator count; g++ 12 ships no header that declares it, its runtimes export it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace dovra::remote {
namespace {

using test::CapturedRequest;
using test::http_reply;

class InboxTest : public ::testing::Test {
 protected:
  // Sealed by the viewer to `to` (this host unless told), as the meeting point stores it.
  std::string envelope(std::string_view session, std::int64_t ts, const sync_proto::IdentityKeys* to = nullptr) {
    const auto& recipient = to != nullptr ? *to : host;
    auto sealed = remote_proto::seal_message(viewer, sync_proto::signing_public_key(recipient.signing_seed()),
                                             sync_proto::sealing_public_key(recipient.sealing_secret()), "offer",
                                             nlohmann::json{{"session", session}}, ts);
    EXPECT_TRUE(sealed.ok());
    return sync_proto::base64_encode(*sealed);
  }

  // The same, with a nonce of the test's choosing (the sealing side always draws a short one).
  std::string envelope_with_nonce(std::string_view session, std::int64_t ts, std::string nonce) {
    remote_proto::Inner inner;
    inner.from_sign = sync_proto::base64_encode(sync_proto::signing_public_key(viewer.signing_seed()));
    inner.from_seal = sync_proto::base64_encode(sync_proto::sealing_public_key(viewer.sealing_secret()));
    const auto host_sign = sync_proto::signing_public_key(host.signing_seed());
    inner.to_sign = sync_proto::base64_encode(host_sign);
    inner.kind = "offer";
    inner.body = nlohmann::json{{"session", session}};
    inner.ts = ts;
    inner.nonce = std::move(nonce);
    const std::string text =
        remote_proto::message_text(inner.kind, inner.from_sign, inner.from_seal, inner.to_sign, inner.ts, inner.nonce,
                                   sync_proto::as_bytes(*remote_proto::canonical_json(inner.body)));
    inner.sig = sync_proto::base64_encode(sync_proto::sign(viewer.signing_seed(), sync_proto::as_bytes(text)));
    auto sealed = sync_proto::seal_box(sync_proto::sealing_public_key(host.sealing_secret()),
                                       remote_proto::message_label(host_sign),
                                       sync_proto::as_bytes(*remote_proto::write_inner(inner)));
    EXPECT_TRUE(sealed.ok());
    return sync_proto::base64_encode(*sealed);
  }

  void reply_with(std::vector<std::string> entries) {
    std::lock_guard lock(mutex);
    messages = std::move(entries);
  }

  // The sessions of the messages one poll at `now` delivers.
  std::vector<std::string> poll_at(std::int64_t now) {
    clock.set(now);
    auto delivered = client->inbox(25);
    EXPECT_TRUE(delivered.ok()) << remote_error_text(delivered.error());
    std::vector<std::string> sessions;
    if (delivered)
      for (const auto& m : *delivered) sessions.push_back(m.body["session"].get<std::string>());
    return sessions;
  }

  // One poll of a run on a small memory, at `now`, with the named envelopes (each sealed once, dated
  // `ahead` seconds after the poll that first sends it) and the names it should deliver.
  struct Poll {
    std::int64_t now;
    std::string sent;
    std::string delivered;
    std::int64_t ahead = 0;
  };
  struct Run {
    const char* name;
    std::vector<Poll> polls;
  };

  // Each run on a new client that remembers three envelopes.
  void run_on_small_memory(std::span<const Run> runs) {
    for (const auto& run : runs) {
      SCOPED_TRACE(run.name);
      client = test::make_client(server.address(), host, clock, {}, 3);
      std::map<char, std::string> sealed;
      for (const auto& poll : run.polls) {
        SCOPED_TRACE(poll.now);
        std::vector<std::string> entries;
        for (char name : poll.sent) {
          if (!sealed.contains(name)) sealed[name] = envelope(std::string(1, name), poll.now + poll.ahead);
          entries.push_back(sealed[name]);
        }
        reply_with(entries);
        std::string delivered;
        for (const auto& session : poll_at(poll.now)) delivered += session;
        EXPECT_EQ(delivered, poll.delivered);
      }
    }
  }

  std::mutex mutex;
  std::vector<std::string> messages;
  test::ScriptedServer server{[this](const CapturedRequest&) {
    std::lock_guard lock(mutex);
    return http_reply(200, nlohmann::json{{"messages", messages}}.dump());
  }};
  sync_proto::IdentityKeys host = test::make_identity();
  sync_proto::IdentityKeys viewer = test::make_identity();
  test::TestClock clock;
  std::shared_ptr<MeetingPoint> client = test::make_client(server.address(), host, clock);
};

TEST_F(InboxTest, DeliversValidEntriesInOrderAndSkipsTheRest) {
  constexpr std::int64_t now = 2'000'000;
  auto other_host = test::make_identity();
  const std::string first = envelope("first", now);
  reply_with({
      "not base64!",
      first,
      envelope("for another computer", now, &other_host),
      envelope("too old", now - 121),
      envelope("edge of the past", now - 120),
      first,  // the same envelope twice in one reply
      sync_proto::base64_encode(std::vector<std::uint8_t>(200, 7)),  // no sealed box
      envelope("too far ahead", now + 121),
      envelope("edge of the future", now + 120),
  });
  EXPECT_EQ(poll_at(now), (std::vector<std::string>{"first", "edge of the past", "edge of the future"}));
  EXPECT_EQ(server.requests().back().target, "/v1/rc/inbox?wait=25");
}

TEST_F(InboxTest, OpenedMessageCarriesTheSenderAndItsFields) {
  reply_with({envelope("s", 5000)});
  clock.set(5000);
  auto delivered = client->inbox(25);
  ASSERT_TRUE(delivered.ok());
  ASSERT_EQ(delivered->size(), 1u);
  const auto& m = delivered->front();
  EXPECT_EQ(m.kind, "offer");
  EXPECT_EQ(m.ts, 5000);
  EXPECT_EQ(m.from_sign, sync_proto::signing_public_key(viewer.signing_seed()));
  EXPECT_EQ(m.from_seal, sync_proto::sealing_public_key(viewer.sealing_secret()));
}

// Each step polls at `now` with the same envelope in the reply and expects it delivered or not. The cache
// is observed through replays, with the clock set back where only that can show an entry's removal.
TEST_F(InboxTest, SeenNoncesLiveFor240SecondsAfterTheLastSight) {
  struct Step {
    std::int64_t now;
    bool delivered;
  };
  struct Case {
    const char* name;
    std::int64_t ts;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an entry 240 s old stays", 1120, {{1000, true}, {1240, false}}},
      {"an entry 241 s old goes", 1120, {{1000, true}, {1241, false}, {1100, true}}},
      {"an entry from a later second stays", 1300, {{1300, true}, {1240, false}}},
      {"every later copy renews the entry", 1120, {{1000, true}, {1200, false}, {1241, false}, {1100, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = test::make_client(server.address(), host, clock);  // a new client starts with an empty cache
    reply_with({envelope("replayed", c.ts)});
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.now);
      EXPECT_EQ(poll_at(step.now).size(), step.delivered ? 1u : 0u);
    }
  }
}

TEST_F(InboxTest, EntriesBeyondTheSizeAndCountBoundsAreSkipped) {
  constexpr std::int64_t now = 3'000'000;
  // Base64 of the sealed envelope is a third longer than the session text it carries.
  const std::string big = envelope(std::string(kMaxInboxEntryChars * 3 / 4, 'b'), now);
  const std::string fits = envelope(std::string(kMaxInboxEntryChars * 3 / 4 - 600, 'f'), now);
  ASSERT_GT(big.size(), kMaxInboxEntryChars);
  ASSERT_LE(fits.size(), kMaxInboxEntryChars);
  reply_with({big, fits});
  const auto delivered = poll_at(now);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0][0], 'f');

  std::vector<std::string> crowd;
  for (std::size_t i = 0; i < kMaxInboxEntries + 3; ++i) crowd.push_back(envelope(std::to_string(i), now));
  reply_with(crowd);
  const auto opened = poll_at(now);
  ASSERT_EQ(opened.size(), kMaxInboxEntries);
  EXPECT_EQ(opened.back(), std::to_string(kMaxInboxEntries - 1));
}

// A full memory makes room for a new envelope dated after everything it forgot: it forgets the expired
// first, then the entry dated earliest. (A new envelope dated within the dates it forgot is refused, as a
// copy would be: AnEnvelopeForgottenForRoomStaysRefused.)
TEST_F(InboxTest, FullMemoryForgetsTheExpiredThenTheEarliestDatedToTakeANewerEnvelope) {
  const Run runs[] = {
      {"a new envelope gets in though every entry could still be replayed",
       {{1000, "abc", "abc"},
        {1100, "a", ""},       // a copy renews "a"
        {1100, "d", "d"},      // in, though the memory was full of entries inside the window
        {1100, "abcd", ""}}},  // the kept ones stop their copies, and so do the dates of the one forgotten
      {"the expired go before any entry that could still be replayed",
       {{1000, "a", "a"}, {1200, "bc", "bc"}, {1241, "d", "d"}, {1241, "bc", ""}}},
      {"a memory filled by a flood still takes every offer dated after what it forgot",
       {{1000, "abc", "abc"}, {1001, "def", "def"}, {1002, "g", "g"}, {1003, "h", "h"}, {1003, "gh", ""}}},
  };
  run_on_small_memory(runs);
}

// Whatever the memory had to forget for room, a copy of it stays refused at any rate, while envelopes dated
// after everything forgotten still pass.
TEST_F(InboxTest, AnEnvelopeForgottenForRoomStaysRefused) {
  const Run runs[] = {
      {"a copy of an offer a flood pushed out is refused, and fresh envelopes still pass",
       {{1000, "s", "s"},
        {1001, "abc", "abc"},  // a flood of fresh envelopes: "s", dated earliest, is forgotten
        {1103, "s", ""},       // its copy 103 s after its date still opens, and is refused
        {1103, "d", "d"},
        {1103, "abcd", ""}}},
      {"a flood dated ahead does not shut out an envelope dated now",
       {{1000, "abc", "abc", 120},
        {1000, "s", "s"},    // itself the one forgotten: the flood stays remembered
        {1000, "as", ""},    // the flood's copies and its own are refused
        {1001, "t", "t"}}},  // and the next second passes
      {"what a flood dated ahead costs: once the memory had to forget envelopes dated before and after one, "
       "that one is refused",
       {{1000, "abc", "abc", 120},
        {1000, "s", "s"},
        {1002, "d", "d", 120},  // four dated after "u" in a memory of three: one of "abc" is forgotten
        {1002, "u", ""}}},
      {"an entry expired by age is not covered by the dates forgotten after it",
       {{1010, "bc", "bc"},
        {1020, "d", "d"},
        {1251, "xyz", "xyz"},  // "b" and "c" expire by age, "d" is forgotten for room
        {1260, "", ""},        // the last second its entry would have been kept
        {1120, "bd", "b"}}},   // the clock set back: "b" is new again, as the age rule has it; "d" is not
      {"a clock set back does not shut out envelopes dated before everything forgotten",
       {{5000, "abc", "abc"},
        {5001, "d", "d"},     // one of "abc" forgotten for room
        {4900, "e", "e"},     // the clock set back 101 s
        {4900, "abc", ""}}},  // dated 5000, they open again, and stay refused
      {"the forgotten dates go with the entries they stand for, so a clock set back later is not shut out",
       {{1000, "a", "a"},
        {1010, "b", "b"},
        {1020, "c", "c"},
        {1030, "de", "de"},  // "a" and "b" forgotten for room
        {1130, "b", ""},     // the last moment its copy opens
        {1371, "", ""},      // no entry of an envelope dated 1010 or before could be kept now
        {1005, "f", "f"}}},
  };
  run_on_small_memory(runs);
}

// What the memory holds per entry does not grow with the nonce, which the sender chooses freely up to the
// size of an inbox entry. Measured as the heap in use once the poll's own buffers are given back (the
// server frees its copy of the reply after the client has read it, so the test waits for that).
TEST_F(InboxTest, LongNoncesCostTheMemoryNoMoreThanShortOnes) {
  const auto heap_in_use = [] {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
  };
  constexpr std::int64_t now = 4'000'000;
  constexpr std::size_t kEnvelopes = 8;
  constexpr std::size_t kNonceChars = 150'000;
  constexpr std::int64_t kSettledBytes = 256 * 1024;  // far below the 1.2 MB the long nonces themselves take
  const auto poll_settled = [&](std::vector<std::string> entries) {
    reply_with(std::move(entries));
    const std::int64_t before = heap_in_use();
    EXPECT_EQ(poll_at(now).size(), kEnvelopes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::int64_t grown = heap_in_use() - before;
    while (grown > kSettledBytes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      grown = heap_in_use() - before;
    }
    return grown;
  };
  // Replies of the same size each time, so that buffers the transport keeps for them exist before the
  // measured polls.
  const auto replies = [&](char fill) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < kEnvelopes; ++i) {
      std::string nonce(kNonceChars, fill);
      nonce += std::to_string(i);
      entries.push_back(fill == 'n' ? envelope_with_nonce("long", now, std::move(nonce))
                                    : envelope_with_nonce(nonce, now, std::to_string(i) + fill));
    }
    return entries;
  };
  auto warm_up = replies('w');
  auto short_nonces = replies('s');
  auto long_nonces = replies('n');
  poll_settled(std::move(warm_up));
  EXPECT_LE(poll_settled(std::move(short_nonces)), kSettledBytes);
  EXPECT_LE(poll_settled(std::move(long_nonces)), kSettledBytes);
}

TEST_F(InboxTest, FailedPollLeavesTheCacheAsItWas) {
  const std::string entry = envelope("once", 1000);
  reply_with({entry});
  EXPECT_EQ(poll_at(1000).size(), 1u);
  test::ScriptedServer broken([](const CapturedRequest&) { return http_reply(200, R"({"msgs":[]})"); });
  auto failing = test::make_client(broken.address(), host, clock);
  auto result = failing->inbox(25);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(remote_error_text(result.error()), "unexpected reply from the meeting point: missing field `messages`");
  EXPECT_EQ(poll_at(1001).size(), 0u);
}

}  // namespace
}  // namespace dovra::remote
