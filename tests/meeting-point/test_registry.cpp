// The meeting point's registry: stable IDs, bounded inboxes with their long poll, and session beats.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "registry.hpp"

namespace dovra::meeting_point {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;

Key32 key_of(std::uint8_t fill) {
  Key32 key{};
  key.fill(fill);
  return key;
}

Salt salt_of(std::uint8_t fill) {
  Salt salt{};
  salt.fill(fill);
  return salt;
}

TEST(RegistryTest, AKeyKeepsItsIdAcrossRegistrationsWhileItsKeysAndSaltAreReplaced) {
  Registry registry;
  auto first = registry.register_device(key_of(1), key_of(2), salt_of(3));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 9u);
  EXPECT_EQ(first->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE((*first)[0], '0');

  auto again = registry.register_device(key_of(1), key_of(4), salt_of(5));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  auto other = registry.register_device(key_of(9), key_of(2), salt_of(3));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);

  auto found = registry.lookup(*first);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->sign_pk, key_of(1));
  EXPECT_EQ(found->seal_pk, key_of(4));
  EXPECT_EQ(found->salt, salt_of(5));
  // Deterministic from the key: a fresh server gives the same ID.
  Registry fresh;
  EXPECT_EQ(*fresh.register_device(key_of(1), key_of(2), salt_of(3)), *first);
}

TEST(RegistryTest, UnknownIdsAndRecipientsAreNotFound) {
  Registry registry;
  EXPECT_EQ(registry.lookup("123456789").error().status, 404);
  EXPECT_EQ(registry.deliver(key_of(1), "x").error().status, 404);
  EXPECT_EQ(registry.take_inbox(key_of(1), 0s).error().text, "register before polling the inbox");
  EXPECT_EQ(registry.open_session(key_of(2), key_of(1), kNow).error().status, 404);
}

TEST(RegistryTest, InboxDeliversInOrderOnceAndRefusesWhenFull) {
  Registry registry;
  ASSERT_TRUE(registry.register_device(key_of(1), key_of(2), salt_of(3)).ok());
  for (std::size_t i = 0; i < kMaxInboxMessages; ++i) {
    ASSERT_TRUE(registry.deliver(key_of(1), std::to_string(i)).ok());
  }
  auto refused = registry.deliver(key_of(1), "one too many");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 429);

  auto taken = registry.take_inbox(key_of(1), 0s);
  ASSERT_TRUE(taken.ok());
  ASSERT_EQ(taken->size(), kMaxInboxMessages);
  EXPECT_EQ(taken->front(), "0");
  EXPECT_EQ(taken->back(), std::to_string(kMaxInboxMessages - 1));
  EXPECT_TRUE(registry.take_inbox(key_of(1), 0s)->empty());
}

TEST(RegistryTest, WaitingPollReturnsOnAMessageARegistrationOrTheServersStop) {
  Registry registry;
  ASSERT_TRUE(registry.register_device(key_of(1), key_of(2), salt_of(3)).ok());
  auto started = std::chrono::steady_clock::now();
  auto poll = std::async(std::launch::async, [&] { return registry.take_inbox(key_of(1), 30s); });
  ASSERT_TRUE(registry.deliver(key_of(1), "hello").ok());
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*poll.get(), std::vector<std::string>{"hello"});

  // A new registration of the key hands nothing to the poll of the reader it replaces.
  // The poll may not be waiting yet when a registration comes, so register until it has returned.
  auto superseded = std::async(std::launch::async, [&] { return registry.take_inbox(key_of(1), 30s); });
  for (auto deadline = started + 10s;
       superseded.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline;) {
    ASSERT_TRUE(registry.register_device(key_of(1), key_of(2), salt_of(4)).ok());
  }
  ASSERT_EQ(superseded.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(superseded.get()->empty());

  auto stopped = std::async(std::launch::async, [&] { return registry.take_inbox(key_of(1), 30s); });
  registry.shut_down();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get()->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(RegistryTest, SessionBeatsReportStopOnceEitherPartyEndsIt) {
  Registry registry;
  Key32 host = key_of(1);
  Key32 viewer = key_of(5);
  ASSERT_TRUE(registry.register_device(host, key_of(2), salt_of(3)).ok());
  auto session = registry.open_session(viewer, host, kNow);
  ASSERT_TRUE(session.ok());
  EXPECT_NE(*registry.open_session(viewer, host, kNow), *session);

  auto beat = registry.beat_session(host, *session, kNow + 60);
  ASSERT_TRUE(beat.ok());
  EXPECT_FALSE(beat->stop);
  EXPECT_EQ(registry.beat_session(key_of(9), *session, kNow).error().status, 403);
  EXPECT_EQ(registry.beat_session(host, "no-such-session", kNow).error().status, 404);

  auto ended = registry.end_session(viewer, *session, kNow + 61);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->stop);
  auto after = registry.beat_session(host, *session, kNow + 120);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->stop);
  EXPECT_EQ(after->reason, "the other side ended the session");
}

}  // namespace
}  // namespace dovra::meeting_point
