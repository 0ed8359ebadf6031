// The release source a shipping build carries, compiled here without any test option: the maker's HTTPS
// release address and a well-formed minisign key, and no certificate trusted beyond the system's.
#include <gtest/gtest.h>

#include "sync-proto/encoding.hpp"
#include "update/minisign.hpp"
#include "update/release.hpp"

namespace dovra::update {
namespace {

TEST(ShippingReleaseSource, TrustsOnlyTheMakersAddressKeyAndTheSystemsCertificates) {
  const ReleaseSource source = release_source();
  EXPECT_TRUE(source.trusted_certificates.empty()) << "a shipping build trusts no certificate of its own";
  const struct {
    std::string address;
    std::size_t length;
    std::string_view ending;
  } addresses[] = {
      {source.base, 65, "/releases/download/"},
      {source.feed_url(), 89, "/releases/download/dovra-remote/latest.json"},
      {source.download_prefix(), 79, "/releases/download/dovra-remote-v"},
  };
  for (const auto& a : addresses) {
    EXPECT_TRUE(a.address.starts_with("https://")) << a.address;
    EXPECT_EQ(a.address.find("127.0.0.1"), std::string::npos) << a.address;
    EXPECT_EQ(a.address.size(), a.length) << a.address;
    EXPECT_TRUE(a.address.ends_with(a.ending)) << a.address;
  }

  EXPECT_EQ(source.public_key.size(), 152u);
  const auto key_file = sync_proto::base64_decode(source.public_key);
  ASSERT_TRUE(key_file);
  const auto key = read_minisign_key(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  EXPECT_TRUE(key) << key.error();
}

}  // namespace
}  // namespace dovra::update
