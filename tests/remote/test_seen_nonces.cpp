// The seen-envelope memory on its own, with more entries than the inbox tests give it: what it forgets
// for room follows the envelopes' dates, whatever order they came in and whichever left by age meanwhile.
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "remote/seen_nonces.hpp"

namespace dovra::remote {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

TEST(SeenNoncesTest, ForgetsForRoomInTheOrderOfDatesThroughArrivalsAndExpiries) {
  SeenNonces seen(8);
  const auto enter = [&](const std::string& nonce, std::int64_t seconds_after_now, std::int64_t seen_at) {
    return seen.enter(nonce, kNow + seconds_after_now, seen_at);
  };
  // Dated out of order; the first three are seen long enough ago to leave by age from amid the others.
  const std::int64_t dates[] = {0, 5, 6, 1, 4, 2, 3, 7};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(enter("n" + std::to_string(i), dates[i], kNow - (i < 3 ? 241 : 100)));
  }
  seen.forget_expired(kNow);
  ASSERT_EQ(seen.size(), 5u);  // dated +1, +2, +3, +4, +7
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(enter("m" + std::to_string(i), 10 + i, kNow));
  // Three had to go for room, the ones dated +1, +2 and +3: those dates are refused from now on, the eight
  // kept refuse their copies, and the earliest date kept still takes a new envelope.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_FALSE(enter("dated +3", 3, kNow));
  EXPECT_FALSE(enter("dated +1", 1, kNow));
  const std::pair<const char*, std::int64_t> kept[] = {{"n4", 4}, {"n7", 7}, {"m0", 10}, {"m5", 15}};
  for (const auto& [nonce, date] : kept) EXPECT_FALSE(enter(nonce, date, kNow)) << nonce;
  EXPECT_TRUE(enter("dated +4", 4, kNow));
}

}  // namespace
}  // namespace dovra::remote
