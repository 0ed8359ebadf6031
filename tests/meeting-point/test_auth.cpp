// The meeting point's check of signed requests: which requests pass, and the error each fault earns.
#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "auth.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::meeting_point {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

struct Signer {
  std::array<std::uint8_t, 32> seed{};
  explicit Signer(std::uint8_t fill) { seed.fill(fill); }
  Key32 key() const { return sync_proto::signing_public_key(seed); }

  // Headers of a request signed exactly as a client signs it.
  SignedHeaders sign(std::string_view method, std::string_view target, std::string_view body, std::int64_t ts,
                     std::string nonce) const {
    std::string text = sync_proto::request_text(method, target, ts, nonce, sync_proto::as_bytes(body));
    auto signature = sync_proto::sign(seed, sync_proto::as_bytes(text));
    return {sync_proto::base64_encode(key()), std::to_string(ts), std::move(nonce),
            sync_proto::base64_encode(signature)};
  }
};

struct Case {
  const char* name;
  std::function<void(SignedHeaders&, std::string& target, std::string& body)> change;
  int status;            // 0 when the request passes
  const char* text;
};

class SignedRequestTest : public ::testing::TestWithParam<Case> {};

TEST_P(SignedRequestTest, AcceptsOrRefusesWithItsText) {
  const Case& c = GetParam();
  Signer signer(7);
  std::string target = "/v1/rc/inbox?wait=25";
  std::string body;
  SignedHeaders headers = signer.sign("GET", target, body, kNow, "bm9uY2Utbm9uY2Ut");
  c.change(headers, target, body);
  NonceCache nonces;
  auto result = check_signed_request(headers, "GET", target, body, kNow, nonces);
  if (c.status == 0) {
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(*result, signer.key());
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().text, c.text);
  }
}

// The same request signed with another time.
auto signed_at(std::int64_t ts) {
  return [ts](SignedHeaders& headers, std::string& target, std::string& body) {
    headers = Signer(7).sign("GET", target, body, ts, "bm9uY2Utbm9uY2Ut");
  };
}

std::string case_name(const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; }

const char* const kStale = "x-ts is more than 120 s away from the meeting point's clock";

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedRequestTest,
    ::testing::Values(
        Case{"Valid", [](auto&, auto&, auto&) {}, 0, ""},
        Case{"OldestAccepted", signed_at(kNow - 120), 0, ""},
        Case{"NewestAccepted", signed_at(kNow + 120), 0, ""},
        Case{"Stale", signed_at(kNow - 121), 401, kStale},
        Case{"FromTheFuture", signed_at(kNow + 121), 401, kStale},
        Case{"FarEndOfRange", signed_at(INT64_MIN), 401, kStale},
        Case{"MissingSignature", [](auto& hdr, auto&, auto&) { hdr.sig.clear(); }, 401,
             "unsigned request: x-key, x-ts, x-nonce and x-sig are required"},
        Case{"KeyNotBase64", [](auto& hdr, auto&, auto&) { hdr.key.pop_back(); }, 401,
             "x-key is not the Base64 of a 32-byte signing key"},
        Case{"TsWithLeadingZero", [](auto& hdr, auto&, auto&) { hdr.ts = "0" + hdr.ts; }, 401,
             "x-ts is not a time in Unix seconds"},
        Case{"TsNotANumber", [](auto& hdr, auto&, auto&) { hdr.ts = "soon"; }, 401, "x-ts is not a time in Unix seconds"},
        Case{"SignatureTooShort", [](auto& hdr, auto&, auto&) { hdr.sig = sync_proto::base64_encode(std::array<std::uint8_t, 63>{}); },
             401, "x-sig is not the Base64 of a 64-byte signature"},
        Case{"OtherQuery", [](auto&, auto& path, auto&) { path = "/v1/rc/inbox?wait=0"; }, 401, "bad signature"},
        Case{"OtherBody", [](auto&, auto&, auto& payload) { payload = "{}"; }, 401, "bad signature"},
        Case{"OtherKey", [](auto& hdr, auto&, auto&) { hdr.key = sync_proto::base64_encode(Signer(8).key()); }, 401,
             "bad signature"}),
    case_name);

TEST(NonceCacheTest, RefusesAReplayUntilTheNonceCanNoLongerPassTheTimeCheck) {
  Signer signer(1);
  NonceCache nonces;
  ASSERT_TRUE(nonces.remember(signer.key(), "n", kNow).ok());
  auto replay = nonces.remember(signer.key(), "n", kNow + 240);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().status, 401);
  EXPECT_EQ(replay.error().text, "replayed request: this nonce was already used");
  EXPECT_TRUE(nonces.remember(signer.key(), "n", kNow + 241).ok());
  // Nonces belong to their key: another client may draw the same text.
  EXPECT_TRUE(nonces.remember(Signer(2).key(), "n", kNow + 241).ok());
}

TEST(NonceCacheTest, FullCacheRefusesNewNoncesUntilOldOnesExpire) {
  Signer signer(1);
  NonceCache nonces(2);
  ASSERT_TRUE(nonces.remember(signer.key(), "a", kNow).ok());
  ASSERT_TRUE(nonces.remember(signer.key(), "b", kNow + 1).ok());
  auto full = nonces.remember(signer.key(), "c", kNow + 2);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().status, 503);
  EXPECT_TRUE(nonces.remember(signer.key(), "c", kNow + kNonceMemorySeconds).ok());
}

TEST(SignedRequestReplayTest, OnlyASignedRequestUsesUpItsNonce) {
  Signer signer(7);
  NonceCache nonces;
  SignedHeaders good = signer.sign("POST", "/v1/rc/send", "{}", kNow, "same-nonce");
  SignedHeaders forged = good;
  forged.sig = Signer(7).sign("POST", "/v1/rc/send", "{\"x\":1}", kNow, "same-nonce").sig;

  EXPECT_EQ(check_signed_request(forged, "POST", "/v1/rc/send", "{}", kNow, nonces).error().text, "bad signature");
  EXPECT_TRUE(check_signed_request(good, "POST", "/v1/rc/send", "{}", kNow, nonces).ok());
  auto replay = check_signed_request(good, "POST", "/v1/rc/send", "{}", kNow + 1, nonces);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().text, "replayed request: this nonce was already used");
}

}  // namespace
}  // namespace dovra::meeting_point
