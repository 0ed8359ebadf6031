// Strict Base64 and key decoding: the codec every key, nonce and signature on the wire goes through.
#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "sync-proto/crypto.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::sync_proto {
namespace {

TEST(Base64, RoundTripsEveryLengthAroundAGroup) {
  for (std::size_t n = 0; n <= 7; ++n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(0xf0 + i);
    const auto text = base64_encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text), data) << text;
  }
}

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(test::bytes_of("")), "");
  EXPECT_EQ(base64_encode(test::bytes_of("f")), "Zg==");
  EXPECT_EQ(base64_encode(test::bytes_of("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(test::bytes_of("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(test::from_hex("fbff")), "+/8=");
}

TEST(Base64, DecodingIsStrict) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},          {"Zg==", true},      {"Zm8=", true},     {"+/8=", true},
      {"Zg=", false},      // padding short of a group
      {"Zg", false},       // padding missing
      {"Zm8", false},      //
      {"Zm8==", false},    // surplus pad character
      {"Zm9v====", false}, // pad characters where no data needs them
      {"Zh==", false},     // leftover bits of the last data character not zero
      {"Zm9=", false},     // likewise for one pad character
      {"Zm9v\n", false},   // line feed
      {" Zm9v", false},    // blank
      {"Zm 9v", false},    //
      {"-_8=", false},     // URL-safe alphabet
      {"Zg==Zg==", false}, // data after padding
      {"====", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text).has_value(), c.valid) << '"' << c.text << '"';
  }
}

TEST(DecodeKey, AcceptsOnlyStrictBase64OfExactly32Bytes) {
  const std::string good = base64_encode(std::vector<std::uint8_t>(32, 0x5a));
  ASSERT_EQ(good.size(), 44u);
  ASSERT_EQ(good.back(), '=');
  EXPECT_TRUE(decode_key(good));

  std::string bad_bits = good;
  bad_bits[42] = 'r';  // "o" -> "r": the two leftover bits of the last data character set
  const std::string cases[] = {
      good.substr(0, 43),                                        // without its "="
      " " + good,                                                // surrounding blank
      good + "\n",                                               // line feed
      bad_bits,                                                  //
      base64_encode(std::vector<std::uint8_t>(31, 1)),           // 31 bytes
      base64_encode(std::vector<std::uint8_t>(33, 1)),           // 33 bytes
      "",
  };
  for (const auto& text : cases) {
    const auto key = decode_key(text);
    ASSERT_FALSE(key) << '"' << text << '"';
    EXPECT_EQ(key.error(), SyncError::MalformedKeyOrSignature);
  }
}

TEST(Hex, IsLowerCaseTwoDigitsPerByte) { EXPECT_EQ(hex_lower(test::from_hex("00ABff10")), "00abff10"); }

TEST(SyncErrorText, HasOneFixedTextPerKind) {
  const std::pair<SyncError, const char*> cases[] = {
      {SyncError::RandomnessUnavailable, "randomness unavailable"},
      {SyncError::MalformedKeyOrSignature, "malformed key or signature"},
      {SyncError::BadSignature, "bad signature"},
      {SyncError::DecryptionFailed, "decryption failed"},
      {SyncError::TokenExpired, "token expired"},
      {SyncError::UnsupportedTokenVersion, "unsupported token version"},
      {SyncError::PairingCodeMismatch, "the pairing code does not match"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(sync_error_text(kind), text);
  }
}

}  // namespace
}  // namespace dovra::sync_proto
