// The primitives against their published vectors, then the protocol's own constructions on top of them:
// strict verification, the request text and the sealed box.
#include <gtest/gtest.h>

#include <set>

#include "support/bytes.hpp"
#include "sync-proto/crypto.hpp"
#include "sync-proto/labels.hpp"

namespace dovra::sync_proto {
namespace {

using test::array_from_hex;
using test::bytes_of;
using test::from_hex;

TEST(KnownAnswer, Ed25519Rfc8032) {
  const struct {
    const char *seed, *public_key, *message, *signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    const auto seed = array_from_hex<32>(v.seed);
    const auto message = from_hex(v.message);
    EXPECT_EQ(hex_lower(signing_public_key(seed)), v.public_key);
    const Signature signature = sign(seed, message);
    EXPECT_EQ(hex_lower(signature), v.signature);
    EXPECT_TRUE(verify(array_from_hex<32>(v.public_key), message, signature));
  }
}

TEST(KnownAnswer, X25519Rfc7748) {
  const auto alice = array_from_hex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = array_from_hex<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_lower(sealing_public_key(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_lower(sealing_public_key(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key32 shared{};
  x25519(alice, sealing_public_key(bob), shared);
  EXPECT_EQ(hex_lower(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // The scalar of this vector is unclamped: the function must clamp a copy itself.
  x25519(array_from_hex<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
         array_from_hex<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), shared);
  EXPECT_EQ(hex_lower(shared), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(KnownAnswer, HkdfSha256Rfc5869Case1) {
  std::vector<std::uint8_t> okm(42);
  hkdf_sha256(from_hex("000102030405060708090a0b0c"), from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
              from_hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(hex_lower(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(KnownAnswer, XChaCha20Poly1305DraftVector) {
  const auto key = array_from_hex<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = array_from_hex<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const auto plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216"
      "cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13"
      "b52e"
      "c0875924c1c7987947deafd8780acf49";
  const Bytes sealed = aead_encrypt(key, nonce, ad, plaintext);
  EXPECT_EQ(hex_lower(sealed), expected);
  const auto opened = aead_decrypt(key, nonce, ad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
}

TEST(KnownAnswer, Sha256) {
  EXPECT_EQ(hex_lower(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Identity, GeneratesDistinctKeyMaterial) {
  auto first = generate_identity();
  auto second = generate_identity();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(std::equal(first->bytes().begin(), first->bytes().end(), second->bytes().begin()));
  EXPECT_FALSE(std::equal(first->signing_seed().begin(), first->signing_seed().end(), first->sealing_secret().begin()));
}

class Verify : public ::testing::Test {
 protected:
  const Key32 seed = array_from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Key32 public_key = signing_public_key(seed);
  const Bytes message = bytes_of("the message");
  const Signature signature = sign(seed, message);
};

TEST_F(Verify, TellsKeysThatAreNoPointFromBadSignatures) {
  // The group order L, little-endian; S = L is not canonical.
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Signature s_equal_to_l = signature;
  std::copy(order.begin(), order.end(), s_equal_to_l.begin() + 32);
  Signature other = signature;
  other[5] ^= 1;
  // y = 2 has no x on the curve; y = p is not a canonical encoding; y = 1 with the sign bit set is the
  // identity written as "negative zero". Each fails to decode.
  const auto not_a_point = array_from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000");
  const auto y_equals_p = array_from_hex<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const auto negative_zero = array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000080");
  // The identity point decodes but has small order.
  const auto identity = array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000");

  const struct {
    const char* what;
    Key32 key;
    Signature sig;
    const Bytes msg;
    std::optional<SyncError> expected;
  } cases[] = {
      {"valid", public_key, signature, message, std::nullopt},
      {"key not on the curve", not_a_point, signature, message, SyncError::MalformedKeyOrSignature},
      {"key y = p", y_equals_p, signature, message, SyncError::MalformedKeyOrSignature},
      {"key negative zero", negative_zero, signature, message, SyncError::MalformedKeyOrSignature},
      {"small-order key", identity, signature, message, SyncError::BadSignature},
      {"S not below L", public_key, s_equal_to_l, message, SyncError::BadSignature},
      {"altered signature", public_key, other, message, SyncError::BadSignature},
      {"other message", public_key, signature, bytes_of("another message"), SyncError::BadSignature},
  };
  for (const auto& c : cases) {
    const auto result = verify(c.key, c.msg, c.sig);
    if (!c.expected) {
      EXPECT_TRUE(result) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.expected) << c.what;
    }
  }
}

TEST(RequestText, HasSixLinesWithTheDigestOfTheBody) {
  const std::string label(kRequestSigningLabel);
  EXPECT_EQ(request_text("get", "/v1/rc/inbox?wait=25", -1, "bm9uY2U=", {}),
            label + "\nGET\n/v1/rc/inbox?wait=25\n-1\nbm9uY2U=\n" +
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(request_text("Post", "/v1/rc/send", 1700000000, "n", bytes_of("abc")),
            label + "\nPOST\n/v1/rc/send\n1700000000\nn\n" +
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Only a-z change case; other bytes pass through as they are.
  EXPECT_EQ(request_text("pätch", "/", 0, "", {}).substr(label.size() + 1, 6), "PäTCH");
}

class SealedBox : public ::testing::Test {
 protected:
  SealedBox() : identity(*generate_identity()), recipient(sealing_public_key(identity.sealing_secret())) {}
  IdentityKeys identity;
  Key32 recipient;
  const Bytes label = bytes_of("label");
};

TEST_F(SealedBox, OpensToThePlaintextAndIsFreshEachTime) {
  const Bytes plaintext = bytes_of("a secret message");
  auto first = seal_box(recipient, label, plaintext);
  auto second = seal_box(recipient, label, plaintext);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), plaintext.size() + 72);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*open_box(identity.sealing_secret(), label, *first), plaintext);
  EXPECT_EQ(*open_box(identity.sealing_secret(), label, *second), plaintext);
}

TEST_F(SealedBox, EmptyPlaintextMakesTheSmallestBox) {
  auto box = seal_box(recipient, label, {});
  ASSERT_TRUE(box);
  ASSERT_EQ(box->size(), 72u);
  auto opened = open_box(identity.sealing_secret(), label, *box);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const auto short_box = open_box(identity.sealing_secret(), label, std::span(*box).first(71));
  ASSERT_FALSE(short_box);
  EXPECT_EQ(short_box.error(), SyncError::MalformedKeyOrSignature);
}

TEST_F(SealedBox, AnyChangeFailsAsDecryption) {
  const auto box = *seal_box(recipient, label, bytes_of("payload"));
  for (std::size_t i = 0; i < box.size(); ++i) {
    Bytes altered = box;
    altered[i] ^= 0x01;
    const auto opened = open_box(identity.sealing_secret(), label, altered);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error(), SyncError::DecryptionFailed) << "byte " << i;
  }
  const auto other_label = open_box(identity.sealing_secret(), bytes_of("lab3l"), box);
  ASSERT_FALSE(other_label);
  EXPECT_EQ(other_label.error(), SyncError::DecryptionFailed);
  const auto someone_else = open_box(generate_identity()->sealing_secret(), label, box);
  ASSERT_FALSE(someone_else);
  EXPECT_EQ(someone_else.error(), SyncError::DecryptionFailed);
}

TEST(SecretString, WipesTheWholeAllocation) {
  SecretString secret(std::string(40, 'p'));
  secret = SecretString(std::string("short"));  // shorter text, same or larger buffer kept by the new owner
  SecretString long_one(std::string(64, 'x'));
  const char* data = long_one.view().data();
  const std::size_t capacity = long_one.capacity();
  long_one.wipe();
  EXPECT_TRUE(long_one.view().empty());
  EXPECT_EQ(long_one.view().data(), data) << "the allocation is kept until destruction";
  for (std::size_t i = 0; i < capacity; ++i) {
    ASSERT_EQ(data[i], '\0') << "byte " << i;
  }
}

}  // namespace
}  // namespace dovra::sync_proto
