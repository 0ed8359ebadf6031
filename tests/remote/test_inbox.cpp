// The inbox pipeline: every entry of a long poll opened and checked, replays dropped through the
// seen-nonce cache, and its pruning after 240 s, all on a test clock.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/client_fixture.hpp"
#include "sync-proto/encoding.hpp"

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

TEST_F(InboxTest, FullCacheDropsNewEnvelopesUntilOldEntriesExpire) {
  client = test::make_client(server.address(), host, clock, {}, 3);
  const std::string a = envelope("a", 1000);
  reply_with({a, envelope("b", 1000), envelope("c", 1000), envelope("d", 1000)});
  EXPECT_EQ(poll_at(1000), (std::vector<std::string>{"a", "b", "c"}));
  reply_with({envelope("d", 1000), a});
  EXPECT_TRUE(poll_at(1100).empty());  // still full: a new envelope is dropped, and "a" is a replay
  // 240 s after they were seen the three entries go, and new envelopes come through again.
  reply_with({envelope("f", 1200)});
  EXPECT_EQ(poll_at(1241), (std::vector<std::string>{"f"}));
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
