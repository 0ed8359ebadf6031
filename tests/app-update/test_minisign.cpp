// minisign verification against keys and signatures made by the minisign command itself.
#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "update/minisign.hpp"

namespace dovra::update {
namespace {

using namespace testing;

// Each test gets a fresh release key and a 100,003-byte package in its own scratch folder.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(scratch_.path(), "release");
    package_ = scratch_.path() / "package";
    write_text(package_, std::string(100'000, 'p') + "end");
  }

  // The result of checking the package against a signature text and the release key.
  Result<void, std::string> check(const std::string& signature_text, const KeyPair& key) const {
    // The key and the signature are read first, and their errors are returned unchanged, so an
    // error shows which of the three steps failed.
    auto parsed_key = read_minisign_key(key.public_text());
    if (!parsed_key) return fail(parsed_key.error());
    auto signature = read_minisign_signature(signature_text);
    if (!signature) return fail(signature.error());
    return verify_minisign_file(package_, *signature, *parsed_key);
  }

  ScratchFolder scratch_;
  KeyPair key_;
  fs::path package_;
};

TEST_F(Minisign, AcceptsBothFormsFromTheReleaseKey) {
  for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    const auto text = sign(key_, package_, form);
    // The prehashed flag read back from the text must match the form used for signing.
    EXPECT_EQ(read_minisign_signature(text)->prehashed, form == SignatureForm::Prehashed);
    const auto result = check(text, key_);
    EXPECT_TRUE(result) << result.error();
  }
  // An empty file is a message like any other.
  write_text(package_, "");
  // An empty file, signed in the legacy form, still verifies.
  EXPECT_TRUE(check(sign(key_, package_, SignatureForm::Legacy), key_));
  // The key line alone reads like the whole key file.
  const auto lines = key_.public_text();
  // Dropping the first line, the untrusted comment, leaves only the key line.
  EXPECT_TRUE(read_minisign_key(lines.substr(lines.find('\n') + 1)));
}

TEST_F(Minisign, RefusesEveryTamperingWithATextThatNamesTheSignature) {
  const auto good = sign(key_, package_);
  const auto other_key = make_key(scratch_.path(), "other");
  const auto changed_comment = [&] {
    auto text = good;
    // 13 is the length of "version:9.0.0". Only the trusted comment changes, so its global
    // signature no longer matches.
    text.replace(text.find("version:9.0.0"), 13, "version:9.0.1");
    return text;
  }();
  // Cutting the last 10 characters damages the final Base64 line.
  const auto truncated = good.substr(0, good.size() - 10);
  const auto other_signature = sign(other_key, package_);

  const struct {
    const char* what;
    std::string signature;
    const char* error;
  } cases[] = {
      {"changed trusted comment", changed_comment, "the signature's trusted comment does not match its global signature"},
      {"truncated", truncated, "the signature's Base64 lines do not read"},
      {"another key", other_signature, "the signature was made with another key than the trusted one"},
      {"not a signature file", "hello", "the signature is not a minisign signature file"},
  };
  for (const auto& c : cases) {
    const auto result = check(c.signature, key_);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }

  // A flipped byte in the file, under either form.
  for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    write_text(package_, std::string(100'000, 'p') + "end");
    const auto text = sign(key_, package_, form);
    write_text(package_, std::string(100'000, 'p') + "enD");
    const auto result = check(text, key_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the file does not match its signature");
  }
}

TEST_F(Minisign, ASignatureFromAnotherKeyWithTheTrustedKeyIdStillFails) {
  // The key id only picks the key; the Ed25519 check must still refuse a forged id.
  const auto other_key = make_key(scratch_.path(), "other");
  auto signature = read_minisign_signature(sign(other_key, package_));
  auto trusted = read_minisign_key(key_.public_text());
  ASSERT_TRUE(signature && trusted);
  // With the key id copied over, the id check passes, so the refusal must come from the Ed25519
  // check. That is why the text is the file mismatch and not "another key".
  signature->key_id = trusted->key_id;
  const auto result = verify_minisign_file(package_, *signature, *trusted);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the file does not match its signature");
}

TEST(MinisignKey, RefusesTextsThatAreNoEd25519Key) {
  // The last bad text has the same key line as the good one below, but its first line is not an
  // "untrusted comment:" line, and that alone is refused. A text with no first line at all reads,
  // as the test above shows.
  for (const char* bad : {"", "untrusted comment: x\n", "RWQ=", "untrusted comment: x\nRWR7\nmore\n",
                          "comment\nRWR7J6TugABcRmfny88JvfyUZxGOANjLZ7eXWntYLw9ySLAJL8AMVrCe\n"}) {
    const auto key = read_minisign_key(bad);
    ASSERT_FALSE(key) << bad;
    // Key errors also contain "signature", so update_error_text shows them as the signature text.
    EXPECT_NE(key.error().find("signature"), std::string::npos);
  }
  EXPECT_TRUE(read_minisign_key("untrusted comment: x\nRWR7J6TugABcRmfny88JvfyUZxGOANjLZ7eXWntYLw9ySLAJL8AMVrCe\n"));
}

}  // namespace
}  // namespace dovra::update
