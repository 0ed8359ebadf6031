// Our C++ against an independent implementation of the same protocol (PyNaCl and cryptography), in both
// directions: the sealed box, the signed request text, the envelope and the session code.
#include <gtest/gtest.h>

#include "remote-proto/bodies.hpp"
#include "remote-proto/envelope.hpp"
#include "remote-proto/session_code.hpp"
#include "support/bytes.hpp"
#include "support/independent_peer.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote_proto {
namespace {

using nlohmann::json;
using sync_proto::base64_decode;
using sync_proto::base64_encode;
using sync_proto::hex_lower;
using test::ask_independent_peer;
using test::bytes_of;

// Every test gets two fresh identities, host and viewer, and talks to the independent peer through
// JSON requests whose "op" member picks the operation. Keys travel as lowercase hex and byte
// strings as Base64.
class CrossCheck : public ::testing::Test {
 protected:
  // The result of generate_identity is dereferenced directly, so the fixture does not handle a
  // failure to make keys.
  CrossCheck() : host(*sync_proto::generate_identity()), viewer(*sync_proto::generate_identity()) {}

  // The private halves are handed to the peer so that it can act as either identity: the signing
  // seed and the sealing secret, both in lowercase hex.
  static std::string seed_hex(const IdentityKeys& id) { return hex_lower(id.signing_seed()); }
  static std::string secret_hex(const IdentityKeys& id) { return hex_lower(id.sealing_secret()); }
  // Public keys are derived again from the private halves on each call rather than stored next to
  // them.
  static Key32 sign_public(const IdentityKeys& id) { return sync_proto::signing_public_key(id.signing_seed()); }
  static Key32 seal_public(const IdentityKeys& id) { return sync_proto::sealing_public_key(id.sealing_secret()); }

  // An envelope the other side sealed from the viewer to the host, the body sent exactly as written.
  Bytes sealed_by_viewer(const std::string& body_text, std::int64_t ts, bool hash_as_written) const {
    // With hash_as_written set, the peer signs the body text with its own spacing and member order
    // instead of the canonical form. A host that hashes the canonical form must then refuse the
    // signature.
    const json sealed = ask_independent_peer({{"op", "seal_envelope"},
                                              {"seed", seed_hex(viewer)},
                                              {"secret", secret_hex(viewer)},
                                              {"to_sign", hex_lower(sign_public(host))},
                                              {"to_seal", hex_lower(seal_public(host))},
                                              {"kind", "offer"},
                                              {"body_text", body_text},
                                              {"ts", ts},
                                              {"hash_as_written", hash_as_written}});
    // The peer's reply carries the sealed envelope in Base64 under "box".
    return *base64_decode(sealed["box"].get<std::string>());
  }
  // What the other side makes of an envelope sealed to the viewer; it fails on a bad signature.
  json opened_by_viewer(const Bytes& box) const {
    // The whole reply is returned so that a test can inspect both the parsed "inner" members and
    // the exact "plaintext" the peer decrypted.
    return ask_independent_peer(
        {{"op", "open_envelope"}, {"seed", seed_hex(viewer)}, {"secret", secret_hex(viewer)}, {"box", base64_encode(box)}});
  }

  IdentityKeys host;
  IdentityKeys viewer;
  // A fixed clock value, used as "now" when opening and as the timestamp when sealing, so that the
  // time-window checks give the same result on every run.
  static constexpr std::int64_t kNow = 1'765'000'000;
};

TEST_F(CrossCheck, SealedBoxOpensOnTheOtherSideBothWays) {
  const auto label = bytes_of("some label");
  // The \x01 and \xff bytes are not text, so a round trip shows the box carries arbitrary bytes.
  // Base64 is what carries them to the peer.
  const auto plaintext = bytes_of("sealed by C++ \x01\xff");
  const auto ours = *sync_proto::seal_box(seal_public(viewer), label, plaintext);
  // The same label is used for sealing and opening. The box is bound to it, so opening needs the
  // identical label.
  const json opened = ask_independent_peer(
      {{"op", "open_box"}, {"secret", secret_hex(viewer)}, {"label", base64_encode(label)}, {"box", base64_encode(ours)}});
  // The ASSERT stops the test before the decode if the peer replied with an error, and prints that
  // reply.
  ASSERT_TRUE(opened.contains("plaintext")) << opened.dump();
  EXPECT_EQ(*base64_decode(opened["plaintext"].get<std::string>()), plaintext);

  // The reverse direction: the peer seals to the host's public key, and the C++ side opens the box
  // with the host's sealing secret.
  const json theirs = ask_independent_peer({{"op", "seal_box"},
                                            {"recipient", hex_lower(seal_public(host))},
                                            {"label", base64_encode(label)},
                                            {"plaintext", base64_encode(bytes_of("sealed by Python"))}});
  const auto box = *base64_decode(theirs["box"].get<std::string>());
  EXPECT_EQ(*sync_proto::open_box(host.sealing_secret(), label, box), bytes_of("sealed by Python"));
}

TEST_F(CrossCheck, RequestTextSignedHereVerifiesThereAndBack) {
  const auto body = bytes_of(R"({"sign":"x","seal":"y"})");
  // A negative timestamp and an arbitrary nonce show that these fields are written into the
  // request text the same way on both sides, not just the usual values.
  const std::string text = sync_proto::request_text("post", "/v1/rc/register", -7, "bm9uY2U=", body);
  const auto signature = sync_proto::sign(host.signing_seed(), bytes_of(text));
  const json request = {{"op", "verify_request"},       {"public", hex_lower(sign_public(host))},
                        {"method", "post"},             {"path", "/v1/rc/register"},
                        {"ts", -7},                     {"nonce", "bm9uY2U="},
                        {"body", base64_encode(body)},  {"sig", base64_encode(signature)}};
  EXPECT_EQ(ask_independent_peer(request)["ok"], true);
  // Dropping the last character of the path must make the peer refuse the signature, which shows
  // the path is covered by it.
  json tampered = request;
  tampered["path"] = "/v1/rc/registe";
  EXPECT_EQ(ask_independent_peer(tampered)["ok"], false);

  // The peer signs with the method "get" in lower case, and the C++ side below verifies with
  // "GET". This passes only if both sides build the same request text from the differently cased
  // method.
  const json signed_there = ask_independent_peer({{"op", "sign_request"},
                                                  {"seed", seed_hex(host)},
                                                  {"method", "get"},
                                                  {"path", "/v1/rc/inbox?wait=25"},
                                                  {"ts", kNow},
                                                  {"nonce", "n"},
                                                  {"body", ""}});
  const auto their_signature = *base64_decode(signed_there["sig"].get<std::string>());
  // The fixed-extent span below reads exactly 64 bytes from data(), so the size is asserted first.
  ASSERT_EQ(their_signature.size(), 64u);
  EXPECT_TRUE(sync_proto::verify(sign_public(host),
                                 bytes_of(sync_proto::request_text("GET", "/v1/rc/inbox?wait=25", kNow, "n", {})),
                                 std::span<const std::uint8_t, 64>(their_signature.data(), 64)));
}

TEST_F(CrossCheck, EnvelopeSealedHereOpensThere) {
  const json body = write_answer_body({"sess-1", R"({"type":"answer","sdp":"v=0\r\n"})", 0});
  // The box is sealed from the host to the viewer, so the peer opens it with the viewer's private
  // keys.
  const auto box = *seal_message(host, sign_public(viewer), seal_public(viewer), "answer", body, kNow);
  const json opened = opened_by_viewer(box);
  ASSERT_TRUE(opened.contains("inner")) << opened.dump();
  const json& inner = opened["inner"];
  EXPECT_EQ(inner["kind"], "answer");
  EXPECT_EQ(inner["body"], body);
  EXPECT_EQ(inner["ts"], kNow);
  EXPECT_EQ(inner["from_sign"], base64_encode(sign_public(host)));
  EXPECT_EQ(inner["to_sign"], base64_encode(sign_public(viewer)));
  // Members in their fixed order, the body in canonical form, no white space.
  const std::string plaintext = opened["plaintext"];
  // rfind with position 0 can only match at the very start, so this is a starts-with check:
  // from_sign comes first.
  EXPECT_EQ(plaintext.rfind(R"({"from_sign":)", 0), 0u);
  // Body members are sorted, and "sdp" sorts before "session" because 'd' < 'e', so the body opens
  // with the sdp member.
  EXPECT_NE(plaintext.find(R"(,"body":{"sdp":)"), std::string::npos);
  EXPECT_EQ(plaintext.find(' '), std::string::npos);
}

TEST_F(CrossCheck, EnvelopeSealedThereOpensHereWhateverTheBodyLayout) {
  // The body has spaces around colons, unsorted members and a nested object that is also unsorted.
  // Only its canonical form should decide the signature.
  const std::string body_text = R"({ "sdp" : "o", "name":"Ann",  "session":"s1", "extra": [1, {"b":2,"a":1}] })";
  // A timestamp of kNow + 100 falls inside the ±120-second window the envelope tests accept, so
  // time plays no part in the outcome.
  const auto seal_there = [&](bool hash_as_written) { return sealed_by_viewer(body_text, kNow + 100, hash_as_written); };

  // With hash_as_written false the peer signs the canonical form, so the host accepts the box
  // whatever the layout of the text.
  const auto opened = open_message(host, seal_there(false), kNow);
  ASSERT_TRUE(opened) << proto_error_text(opened.error());
  EXPECT_EQ(opened->kind, "offer");
  EXPECT_EQ(opened->from_sign, sign_public(viewer));
  EXPECT_EQ(opened->from_seal, seal_public(viewer));
  // read_offer takes name and session from the body. The unknown "extra" member does not stop it.
  const auto offer = read_offer(opened->body);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->name, "Ann");
  EXPECT_EQ(offer->session, "s1");

  // A sender that signed the digest of its own spacing and member order is refused.
  const auto as_written = open_message(host, seal_there(true), kNow);
  ASSERT_FALSE(as_written);
  EXPECT_EQ(as_written.error(), ProtoError::BadSignature);
}

// Fractions and exponents, in every layout a sender might use, hash the same on both sides: each side
// writes them again in the shortest form before hashing.
TEST_F(CrossCheck, NumbersInTheBodyHashTheSameBothWays) {
  // The list mixes fractions, exponents with either letter case and with a plus sign, negative
  // zero, the extremes of double, and integers just inside and just outside 64 bits.
  const std::string body_text =
      R"({"n":[1.5e-7,1e21,1E+21,0.00000015,0.001,0.5,-0.25,100.0,1000.0,1.0,-0.0,0.30000000000000004,)"
      R"(5e-324,1.7976931348623157e308,18446744073709551616,12345678901234567890123,9007199254740993,)"
      R"(-9223372036854775808,18446744073709551615,123456.0,2.5E-300]})";

  // The peer sealed this box, so opening it here succeeds only if both sides write every number in
  // the same canonical text before hashing.
  const auto opened_here = open_message(host, sealed_by_viewer(body_text, kNow, false), kNow);
  ASSERT_TRUE(opened_here) << proto_error_text(opened_here.error());
  // The comparison is of parsed values, so it checks the numbers the host read, not their text.
  EXPECT_EQ(opened_here->body, json::parse(body_text));

  // The other direction: the box is sealed here, and the plaintext the peer decrypted shows the
  // exact canonical text of each number.
  const auto box = *seal_message(host, sign_public(viewer), seal_public(viewer), "answer", json::parse(body_text), kNow);
  const json opened_there = opened_by_viewer(box);
  ASSERT_TRUE(opened_there.contains("plaintext")) << opened_there.dump();
  const std::string plaintext = opened_there["plaintext"];
  // For example, 0.001 becomes 1e-3, 1000.0 becomes 1e3, 18446744073709551616 becomes a double
  // written out in plain digits, and integers inside 64 bits keep every digit.
  EXPECT_NE(plaintext.find(R"("body":{"n":[1.5e-7,1e21,1e21,1.5e-7,1e-3,0.5,-0.25,100,1e3,1,0,0.30000000000000004,)"
                           R"(5e-324,1.7976931348623157e308,18446744073709552000,1.2345678901234568e22,)"
                           R"(9007199254740993,-9223372036854775808,18446744073709551615,123456,2.5e-300]})"),
            std::string::npos)
      << plaintext;
}

TEST_F(CrossCheck, SessionCodeAgrees) {
  // Four rounds, each with a fresh salt and a fresh identity, so agreement does not hang on one
  // set of inputs.
  for (int round = 0; round < 4; ++round) {
    std::array<std::uint8_t, 16> salt{};
    // Asserted so that a failure to get randomness stops the test instead of running the
    // comparison.
    ASSERT_TRUE(sync_proto::random_bytes(salt));
    const auto identity = *sync_proto::generate_identity();
    const json theirs = ask_independent_peer({{"op", "session_code"},
                                              {"sign", hex_lower(sign_public(identity))},
                                              {"seal", hex_lower(seal_public(identity))},
                                              {"salt", hex_lower(salt)}});
    // The codes are compared as strings, so digits, length and any leading zeros must all match.
    EXPECT_EQ(session_code(sign_public(identity), seal_public(identity), salt), theirs["code"].get<std::string>());
  }
}

}  // namespace
}  // namespace dovra::remote_proto
