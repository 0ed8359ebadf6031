// The signed envelope: the strict reader, the canonical body form, and the order in which opening checks
// recipient, time, keys and signature.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "remote-proto/envelope.hpp"
#include "support/bytes.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote_proto {
namespace {

using nlohmann::json;
using sync_proto::base64_encode;
using test::bytes_of;

// Each received text is parsed with json::parse first, so canonical_json sees a value and not the
// original spacing.
TEST(CanonicalJson, SortsMembersAndDropsBlanks) {
  // Each case pairs the received JSON text with the exact text canonical_json must write for it.
  const struct {
    const char* received;
    const char* canonical;
  } cases[] = {
      {R"({ "b" : 1, "a" : [ true, null, "x" ] })", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"b":{"d":1,"c":2},"a":0})", R"({"a":0,"b":{"c":2,"d":1}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // the last occurrence of a repeated key wins
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},  // byte order of UTF-8
      {R"("q\"b\\s\/\b\f\n\r\t\u0001\u007f\u00e9")", "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\""},
      {"[1.5,-0,100000000000000000000,1E2,-12]", "[1.5,0,1e20,100,-12]"},
      // Every control character but the five with short escapes as \u00xx in lower case, NUL too.
      {R"("\u0000\u001F\u001b\u0008")", "\"\\u0000\\u001f\\u001b\\b\""},
      // Other characters as their UTF-8 bytes, whatever escape they arrived in: a surrogate pair is one
      // four-byte character, and U+2028 and U+FFFF stay unescaped.
      {R"("\ud83d\ude00\u2028\uffff\u0800\u0080")", "\"\xf0\x9f\x98\x80\xe2\x80\xa8\xef\xbf\xbf\xe0\xa0\x80\xc2\x80\""},
      {"\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF, the last character
      // Keys take the same escapes as values and sort by their bytes before escaping.
      {R"({"b\n":1,"b":2,"a\"":[],"\u0001":{}})", "{\"\\u0001\":{},\"a\\\"\":[],\"b\":2,\"b\\n\":1}"},
      {R"({"":"","a":[[],{},[[{"x":[null]}]]]})", R"({"":"","a":[[],{},[[{"x":[null]}]]]})"},
      {"[true,false,0,-1,9223372036854775807]", "[true,false,0,-1,9223372036854775807]"},
  };
  // A json object cannot hold a key twice, so the repeated key is already gone before
  // canonical_json runs. Members sort by bytes: "Z" (0x5a), then "z" (0x7a), then "é" (0xc3...).
  // The value 100000000000000000000 is too large for 64 bits, so it is read as a double and
  // written as "1e20"; 1E2 is a double 100, written plain.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(json::parse(c.received)), c.canonical) << c.received;
  }
  // Text that is not UTF-8 has no canonical form, as a value or as a key, however deep.
  const std::string not_utf8[] = {
      "\xff", "\x80", "a\xc3", "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80",
      "\xe2\x82", "\xe2\x28\xa1", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf0\x9f\x98",
  };
  // Each bad string is tried as a top-level value and as a key inside an object inside an array
  // inside an object, so the check must reach every depth and cover keys.
  for (const auto& text : not_utf8) {
    EXPECT_FALSE(canonical_json(json(text)).has_value()) << testing::PrintToString(text);
    EXPECT_FALSE(canonical_json(json::object({{"a", json::array({1, json::object({{text, 1}})})}})).has_value())
        << testing::PrintToString(text);
  }
}

// Strings are written byte for byte as nlohmann's dump writes them, which peers' writers agree with, and
// have no canonical form exactly when dump refuses them as not UTF-8: every string of up to two bytes, and
// three- and four-byte ones around every border of the well-formed sequences.
TEST(CanonicalJson, WritesEveryStringAsNlohmannsDumpDoes) {
  // dump(-1, ' ', false, strict) writes compact text without escaping non-ASCII, and throws on
  // text that is not UTF-8. That throw is turned into nullopt, the same signal canonical_json
  // gives.
  const auto dumped = [](const std::string& text) -> std::optional<std::string> {
    try {
      return json(text).dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
      return std::nullopt;
    }
  };
  // Every one-byte string (256) and every two-byte string (65,536) is included.
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const char borders[] = {'\x00', '\x22', '\x5c', '\x7f', '\x80', '\x8f',
                          '\x90', '\x9f', '\xa0', '\xbf', '\xc0', '\xff'};
  // Leads 0xc0 to 0xff times 12 second bytes times 4 following bytes, in three forms each, add 64
  // × 12 × 4 × 3 = 9,216 strings. The third form embeds the sequence between a newline and a stray
  // continuation byte with a quote, so the escapes around it are checked too.
  for (int lead = 0xc0; lead < 256; ++lead) {
    for (const char second : borders) {
      for (const char rest : {'\x41', '\x80', '\xbf', '\xc0'}) {
        const std::string three{static_cast<char>(lead), second, rest};
        texts.push_back(three);
        texts.push_back(three + rest);
        texts.push_back("x\n" + three + "\x80\"y");
      }
    }
  }
  for (const auto& text : texts) {
    // ASSERT stops at the first mismatch instead of reporting every one of the tens of thousands
    // of strings.
    ASSERT_EQ(canonical_json(json(text)), dumped(text)) << testing::PrintToString(text);
  }
}

// Other numbers: the fewest digits that read back to the same double, in plain decimal or with an exponent
// of no plus sign and no leading zeros, whichever is shorter, plain decimal on a tie.
TEST(CanonicalJson, WritesNumbersInTheirShortestForm) {
  // Ties go to plain decimal: 0.0012 and 1.2e-3 are both six characters, so 0.0012 is kept. 0.001
  // (five) loses to 1e-3 (four), and 100 and 1e2 tie, so the result is 100.
  const struct {
    const char* received;
    const char* canonical;
  } cases[] = {
      {"1.5e-7", "1.5e-7"},   {"0.00000015", "1.5e-7"}, {"1e21", "1e21"},      {"1E+21", "1e21"},
      {"-2.5e-300", "-2.5e-300"}, {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"5e-324", "5e-324"},   {"0.1", "0.1"},           {"0.5", "0.5"},        {"-0.25", "-0.25"},
      {"0.01", "0.01"},       {"0.001", "1e-3"},        {"0.0012", "0.0012"},  {"100.0", "100"},
      {"1000.0", "1e3"},      {"0.000001", "1e-6"},     {"9223372036854775808", "9223372036854775808"},
      {"123456.0", "123456"},   {"1.0", "1"},          {"-0.0", "0"},
      {"0.30000000000000004", "0.30000000000000004"},   {"123.456", "123.456"},
      {"18446744073709551616", "18446744073709552000"},  // above 64 bits: a double, and plain is shorter
      {"12345678901234567890123", "1.2345678901234568e22"},
      {"9007199254740993", "9007199254740993"},          // an integer keeps every digit
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
  };
  // Each case also checks that the canonical text reads back to the same value and writes itself
  // unchanged.
  for (const auto& c : cases) {
    const auto written = canonical_json(json::parse(c.received));
    ASSERT_TRUE(written) << c.received;
    EXPECT_EQ(*written, c.canonical) << c.received;
    // Reading the canonical text again gives the same value and the same text.
    EXPECT_EQ(json::parse(*written), json::parse(c.received)) << c.received;
    EXPECT_EQ(canonical_json(json::parse(*written)), *written) << c.received;
  }
  // JSON has no form for infinity or NaN, so a value holding either, even inside an array, has no
  // canonical text.
  EXPECT_FALSE(canonical_json(json::array({1.0, std::numeric_limits<double>::infinity()})).has_value());
  EXPECT_FALSE(canonical_json(json(std::nan(""))).has_value());
}

// The label for an all-0xab key is 53 bytes. Byte 20 is a newline ending the fixed part, and the
// final byte comes from the key.
TEST(MessageLabel, IsTheAdLabelFollowedByTheRawKey) {
  Key32 key{};
  key.fill(0xab);
  const Bytes label = message_label(key);
  ASSERT_EQ(label.size(), 53u);
  EXPECT_EQ(label[20], '\n');
  EXPECT_EQ(label.back(), 0xab);
}

TEST(ReadInner, AcceptsEitherFormAndIsStrictAboutEverythingElse) {
  // All eight members in their usual order, with a negative timestamp and an empty nonce, which
  // the reader accepts.
  const std::string members = R"("from_sign":"a","from_seal":"b","to_sign":"c","kind":"offer","body":{"x":[1]},)"
                              R"("ts":-5,"nonce":"","sig":"s")";
  // The accepted forms are an object with the eight members in any order, with extra members and
  // trailing white space allowed, or an array of exactly eight values in fixed order.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {"{" + members + "}", true},
      {"{" + members + R"(,"ninth":{"deep":[1,2]}})", true},
      {R"({"sig":"s","ts":1,"nonce":"","body":null,"kind":"k","to_sign":"c","from_seal":"b","from_sign":"a"})", true},
      {R"(["a","b","c","offer",{"x":1},7,"n","s"])", true},
      {"{" + members + "} \n\t\r", true},
      {R"(["a","b","c","offer",{"x":1},7,"n"])", false},          // seven elements
      {R"(["a","b","c","offer",{"x":1},7,"n","s",1])", false},    // nine elements
      {"{" + members + R"(,"kind":"offer"})", false},           // a key twice
      {"{" + members + "} x", false},                            // text after the value
      {R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":1,"nonce":"","sig":"s"})", false},
      {R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":1,"ts":1.0,"nonce":"","sig":"s"})", false},
      {R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":1,"ts":1e2,"nonce":"","sig":"s"})", false},
      {R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":1,"ts":9223372036854775808,"nonce":"","sig":"s"})",
       false},
      {R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":1,"ts":"1","nonce":"","sig":"s"})", false},
      {R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":1,"body":1,"ts":1,"nonce":"","sig":"s"})", false},
      {R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":1,"ts":1,"nonce":null,"sig":"s"})", false},
      {R"("a string")", false},
      {"", false},
  };
  // Every refusal, whatever its cause, has to come back as MalformedMessage.
  for (const auto& c : cases) {
    const auto inner = read_inner(c.text);
    EXPECT_EQ(inner.ok(), c.reads) << c.text;
    if (!inner.ok()) {
      EXPECT_EQ(inner.error(), ProtoError::MalformedMessage) << c.text;
    }
  }
  // ts accepts INT64_MIN, the lowest signed 64-bit value, while 9223372036854775808, one above
  // INT64_MAX, is refused in the cases above.
  EXPECT_EQ(read_inner(R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":1,)"
                       R"("ts":-9223372036854775808,"nonce":"","sig":"s"})")
                ->ts,
            INT64_MIN);
}

TEST(ReadInner, LimitsNestingTo127LevelsCountingTheEnvelope) {
  // The body is `levels` nested empty arrays. The envelope object adds one more level.
  const auto with_body_depth = [](int levels) {
    return R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","ts":1,"nonce":"","sig":"s","body":)" +
           std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  // 126 body levels plus the envelope make 127, which is accepted; 127 plus the envelope make 128,
  // which is refused.
  EXPECT_TRUE(read_inner(with_body_depth(126)));
  EXPECT_FALSE(read_inner(with_body_depth(127)));
}

// Builds envelopes addressed to `host` from `viewer`, each valid but for what a case changes.
class OpenMessage : public ::testing::Test {
 protected:
  // Each test gets fresh identities: the viewer signs and the host opens.
  OpenMessage() : host(*sync_proto::generate_identity()), viewer(*sync_proto::generate_identity()) {}

  Key32 host_sign() const { return sync_proto::signing_public_key(host.signing_seed()); }

  // The inner is addressed from the viewer to the host and has no signature until sign_inner runs.
  Inner valid_inner(std::int64_t ts) const {
    Inner inner;
    inner.from_sign = base64_encode(sync_proto::signing_public_key(viewer.signing_seed()));
    inner.from_seal = base64_encode(sync_proto::sealing_public_key(viewer.sealing_secret()));
    inner.to_sign = base64_encode(host_sign());
    inner.kind = "offer";
    inner.body = json{{"session", "s"}, {"name", "n"}, {"sdp", "{}"}};
    inner.ts = ts;
    inner.nonce = "bm9uY2Vub25jZW5vbmNlIQ==";
    return inner;
  }

  // Signs the same text open_message checks: the message fields plus the canonical body bytes. Any
  // change made after this call leaves the signature stale.
  void sign_inner(Inner& inner, const IdentityKeys& signer) const {
    const std::string text = message_text(inner.kind, inner.from_sign, inner.from_seal, inner.to_sign, inner.ts,
                                          inner.nonce, bytes_of(*canonical_json(inner.body)));
    inner.sig = base64_encode(sync_proto::sign(signer.signing_seed(), bytes_of(text)));
  }

  // Seals to the host's sealing key, with the host's signing key bound into the label, which is
  // what open_message uses as associated data.
  Bytes seal_text(const std::string& plaintext) const {
    return *sync_proto::seal_box(sync_proto::sealing_public_key(host.sealing_secret()), message_label(host_sign()),
                                 bytes_of(plaintext));
  }

  Bytes seal_inner(const Inner& inner) const { return seal_text(*write_inner(inner)); }

  IdentityKeys host;
  IdentityKeys viewer;
  static constexpr std::int64_t kNow = 1'765'000'000;
};

// The fixture's own sealing helpers are not used here: seal_message builds, signs and seals the
// envelope itself.
TEST_F(OpenMessage, RoundTripsThroughSealMessage) {
  const json body = {{"b", 1}, {"a", "two"}};
  const auto box = seal_message(viewer, host_sign(), sync_proto::sealing_public_key(host.sealing_secret()), "answer",
                                body, kNow);
  ASSERT_TRUE(box);
  const auto opened = open_message(host, *box, kNow);
  ASSERT_TRUE(opened) << proto_error_text(opened.error());
  EXPECT_EQ(opened->kind, "answer");
  EXPECT_EQ(opened->body, body);
  EXPECT_EQ(opened->ts, kNow);
  // seal_message fills in the nonce itself, and the test expects one of this length.
  EXPECT_EQ(opened->nonce.size(), 24u);
  EXPECT_EQ(opened->from_sign, sync_proto::signing_public_key(viewer.signing_seed()));
  EXPECT_EQ(opened->from_seal, sync_proto::sealing_public_key(viewer.sealing_secret()));

  // Opened by anyone else, the recipient key in the associated data differs too.
  const auto stranger = *sync_proto::generate_identity();
  // For a different recipient both the sealing key and the label built from its signing key
  // differ, so opening fails at decryption, before any member is read.
  const auto other = open_message(stranger, *box, kNow);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ProtoError::DecryptionFailed);
}

// The changes made without re-signing also spoil the signature, so an earlier error shows which
// check runs first.
TEST_F(OpenMessage, ChecksInTheProtocolOrder) {
  const auto stranger = *sync_proto::generate_identity();
  const std::string not_a_key = "AAAA";
  const struct {
    const char* what;
    std::function<void(Inner&)> change;  // applied after signing unless `resign`
    bool resign;
    std::optional<ProtoError> expected;
  } cases[] = {
      {"valid", [](Inner&) {}, false, std::nullopt},
      {"ts now - 120", [](Inner& i) { i.ts = kNow - 120; }, true, std::nullopt},
      {"ts now + 120", [](Inner& i) { i.ts = kNow + 120; }, true, std::nullopt},
      {"ts now - 121", [](Inner& i) { i.ts = kNow - 121; }, true, ProtoError::OutOfTimeWindow},
      {"ts now + 121", [](Inner& i) { i.ts = kNow + 121; }, true, ProtoError::OutOfTimeWindow},
      {"time before signature", [](Inner& i) { i.ts = kNow + 121; }, false, ProtoError::OutOfTimeWindow},
      {"ts at the far end of the range", [](Inner& i) { i.ts = INT64_MIN; }, true, ProtoError::OutOfTimeWindow},
      {"recipient before time",
       [&](Inner& i) {
         // A stranger's key together with a timestamp far outside the window gives
         // NotForThisDevice, so the recipient is checked before the time.
         i.to_sign = base64_encode(sync_proto::signing_public_key(stranger.signing_seed()));
         i.ts = kNow - 1000;
       },
       false, ProtoError::NotForThisDevice},
      {"recipient not a key", [&](Inner& i) { i.to_sign = not_a_key; }, false, ProtoError::MalformedKeyOrSignature},
      {"sender key not Base64", [&](Inner& i) { i.from_seal = "not base64"; }, true, ProtoError::MalformedKeyOrSignature},
      {"signature of 63 bytes", [](Inner& i) { i.sig = base64_encode(Bytes(63, 1)); }, false, ProtoError::MalformedMessage},
      {"signature of 65 bytes", [](Inner& i) { i.sig = base64_encode(Bytes(65, 1)); }, false, ProtoError::MalformedMessage},
      {"signature not Base64", [](Inner& i) { i.sig = "%%%%"; }, false, ProtoError::MalformedKeyOrSignature},
      {"altered body", [](Inner& i) { i.body["name"] = "m"; }, false, ProtoError::BadSignature},
      {"altered kind", [](Inner& i) { i.kind = "answer"; }, false, ProtoError::BadSignature},
      {"signed by someone else",
       [&](Inner& i) { i.sig = base64_encode(sync_proto::sign(stranger.signing_seed(), bytes_of("x"))); }, false,
       ProtoError::BadSignature},
      {"sender key not a point",
       [](Inner& i) { i.from_sign = base64_encode(test::from_hex("02" + std::string(62, '0'))); }, false,
       ProtoError::MalformedKeyOrSignature},
      {"empty nonce and unknown kind pass", [](Inner& i) { i.nonce = ""; i.kind = "whatever"; }, true, std::nullopt},
  };
  // A fresh envelope is built, signed, changed and sealed for every case, so the cases do not
  // affect each other.
  for (const auto& c : cases) {
    Inner inner = valid_inner(kNow);
    if (c.resign) {
      c.change(inner);
      sign_inner(inner, viewer);
    } else {
      sign_inner(inner, viewer);
      c.change(inner);
    }
    const auto opened = open_message(host, seal_inner(inner), kNow);
    if (!c.expected) {
      EXPECT_TRUE(opened) << c.what << ": " << proto_error_text(opened.error());
    } else {
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error(), *c.expected) << c.what << ": " << proto_error_text(opened.error());
    }
  }
}

TEST_F(OpenMessage, RefusesBoxesThatAreShortTamperedOrUnreadable) {
  // A box of 71 zero bytes is refused as MalformedKeyOrSignature rather than as a decryption
  // failure.
  const auto too_short = open_message(host, Bytes(71, 0), kNow);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), ProtoError::MalformedKeyOrSignature);

  Inner inner = valid_inner(kNow);
  sign_inner(inner, viewer);
  Bytes box = seal_inner(inner);
  // Flipping one bit of the sealed bytes makes authentication fail.
  box[60] ^= 1;
  EXPECT_EQ(open_message(host, box, kNow).error(), ProtoError::DecryptionFailed);

  // This box decrypts, but its plaintext lacks most members, so it is refused when read, after
  // decryption.
  EXPECT_EQ(open_message(host, seal_text("{\"kind\":\"offer\"}"), kNow).error(), ProtoError::MalformedMessage);
}

TEST(ProtoErrorText, KeepsTheCryptographicTextsAndAddsItsOwn) {
  // The exact wording of each text is fixed here, including the hints about the clock and the
  // digit counts.
  const std::pair<ProtoError, const char*> cases[] = {
      {ProtoError::RandomnessUnavailable, "randomness unavailable"},
      {ProtoError::BadSignature, "bad signature"},
      {ProtoError::PairingCodeMismatch, "the pairing code does not match"},
      {ProtoError::NotForThisDevice, "this message is not for this device"},
      {ProtoError::OutOfTimeWindow, "the message is too old or from the future (check the clock)"},
      {ProtoError::MalformedMessage, "malformed message"},
      {ProtoError::NotAnId, "that is not an ID (9 digits)"},
      {ProtoError::NotASessionCode, "that is not a session code (8 digits)"},
      {ProtoError::SessionCodeMismatch,
       "the session code does not match this computer: check it with the person at it"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(proto_error_text(kind), text);
  }
}

}  // namespace
}  // namespace dovra::remote_proto
