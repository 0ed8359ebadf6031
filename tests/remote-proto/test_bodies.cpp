// The "offer", "answer" and "refusal" bodies.
#include <gtest/gtest.h>

#include "remote-proto/bodies.hpp"
#include "remote-proto/envelope.hpp"

namespace dovra::remote_proto {
namespace {

using nlohmann::json;

TEST(ReadOffer, ReadsObjectAndArrayFormsStrictly) {
  const struct {
    const char* body;
    bool reads;
    bool has_credentials;
  } cases[] = {
      {R"({"session":"s","name":"Ann","sdp":"{}"})", true, false},
      {R"({"sdp":"{}","extra":[1],"name":"Ann","session":""})", true, false},
      {R"({"session":"s","name":"Ann","sdp":"{}","unattended":null})", true, false},
      {R"({"session":"s","name":"Ann","sdp":"{}","unattended":{"password":"pw"}})", true, true},
      {R"({"session":"s","name":"Ann","sdp":"{}","unattended":["pw","123456"]})", true, true},
      {R"(["s","Ann","{}"])", true, false},
      {R"(["s","Ann","{}",{"password":"pw","totp":"1"}])", true, true},
      {R"(["s","Ann","{}",null])", true, false},
      {R"({"session":"s","sdp":"{}"})", false, false},                              // no name
      {R"({"session":"s","name":"Ann","sdp":5})", false, false},                    // sdp a number
      {R"({"session":null,"name":"Ann","sdp":"{}"})", false, false},
      {R"({"session":"s","name":"Ann","sdp":"{}","unattended":{"totp":"1"}})", false, false},
      {R"({"session":"s","name":"Ann","sdp":"{}","unattended":{"password":"p","totp":null}})", false, false},
      {R"({"session":"s","name":"Ann","sdp":"{}","unattended":["p","1","x"]})", false, false},
      {R"({"session":"s","name":"Ann","sdp":"{}","unattended":[]})", false, false},
      {R"({"session":"s","name":"Ann","sdp":"{}","unattended":"pw"})", false, false},
      {R"(["s","Ann"])", false, false},
      {R"(["s","Ann","{}",null,1])", false, false},
      {R"("offer")", false, false},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    const auto offer = read_offer(json::parse(c.body));
    ASSERT_EQ(offer.ok(), c.reads) << c.body;
    if (offer.ok()) {
      EXPECT_EQ(offer->unattended.has_value(), c.has_credentials) << c.body;
      EXPECT_EQ(offer->name, "Ann");
    }
  }
  const auto offer = read_offer(json::parse(R"(["s","Ann","{}",["pw","123"]])"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->unattended->password, "pw");
  EXPECT_EQ(offer->unattended->totp, "123");
}

TEST(WriteBodies, MembersComeInAscendingKeyOrder) {
  EXPECT_EQ(*canonical_json(write_answer_body({"sess", "{\"type\":\"answer\"}", 0})),
            R"({"sdp":"{\"type\":\"answer\"}","session":"sess","trusted_until":0})");
  EXPECT_EQ(*canonical_json(write_refusal_body({"sess", kRefusalUnattendedReason, kRefusalUnattendedCode})),
            R"({"code":"off","reason":"this computer only accepts sessions that the person at it accepts","session":"sess"})");
}

TEST(WipeUnattendedAuth, ZeroesTheWholeCapacityOfBothTexts) {
  std::string text;
  text.reserve(100);
  text = "correct horse battery staple";
  UnattendedAuth auth{sync_proto::SecretString(std::move(text)), sync_proto::SecretString(std::string("123456"))};
  const char* password = auth.password.view().data();
  const std::size_t capacity = auth.password.capacity();
  ASSERT_GT(capacity, auth.password.view().size()) << "the test needs spare capacity behind the text";
  wipe_unattended_auth(auth);
  EXPECT_TRUE(auth.password.view().empty());
  EXPECT_TRUE(auth.totp.view().empty());
  for (std::size_t i = 0; i < capacity; ++i) {
    ASSERT_EQ(password[i], '\0') << "byte " << i;
  }
}

}  // namespace
}  // namespace dovra::remote_proto
