// The session code and the display forms of code and ID.
#include <gtest/gtest.h>

#include <cstring>

#include "remote-proto/labels.hpp"
#include "remote-proto/session_code.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote_proto {
namespace {

TEST(SessionCode, IsTheDigestModuloTenToTheEighthWithLeadingZerosKept) {
  sync_proto::Key32 sign{};
  sync_proto::Key32 seal{};
  sign.fill(1);
  seal.fill(2);
  std::array<std::uint8_t, 16> salt{};
  bool saw_leading_zero = false;
  for (std::uint8_t n = 0; n < 200 && !saw_leading_zero; ++n) {
    salt[0] = n;
    const std::string code = session_code(sign, seal, salt);
    ASSERT_EQ(code.size(), 8u);

    sync_proto::Bytes input(kSessionCodeLabel.begin(), kSessionCodeLabel.end());
    input.insert(input.end(), sign.begin(), sign.end());
    input.insert(input.end(), seal.begin(), seal.end());
    input.insert(input.end(), salt.begin(), salt.end());
    ASSERT_EQ(input.size(), 109u);
    const auto digest = sync_proto::sha256(input);
    std::uint64_t value = 0;
    std::memcpy(&value, digest.data(), 8);  // little-endian machine
    EXPECT_EQ(std::stoull(code), value % 100'000'000) << code;
    saw_leading_zero = code[0] == '0';
  }
  EXPECT_TRUE(saw_leading_zero) << "no salt among 200 gave a code below 10000000";
}

TEST(SessionCode, ChangesWithTheSalt) {
  sync_proto::Key32 sign{};
  sync_proto::Key32 seal{};
  std::array<std::uint8_t, 16> a{};
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  EXPECT_NE(session_code(sign, seal, a), session_code(sign, seal, b));
}

TEST(DisplayForms, GroupCodeAndId) {
  const std::pair<const char*, const char*> codes[] = {
      {"12345678", "1234 5678"}, {"1234567", "1234567"}, {"123456789", "123456789"}, {"", ""}};
  for (const auto& [in, out] : codes) {
    EXPECT_EQ(format_code(in), out) << in;
  }
  const std::pair<const char*, const char*> ids[] = {
      {"123456789", "123 456 789"},   {"12345678901", "123 456 789 01"}, {"12-34 56", "123 456"},
      {"no digits", ""},              {"", ""},                          {"1", "1"},
      {"１２3", "3"},  // only ASCII digits count
  };
  for (const auto& [in, out] : ids) {
    EXPECT_EQ(format_id(in), out) << in;
  }
}

}  // namespace
}  // namespace dovra::remote_proto
