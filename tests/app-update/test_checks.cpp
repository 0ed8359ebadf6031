// The address test of package downloads and the wording of updater failures.
#include <gtest/gtest.h>

#include "update/checks.hpp"
#include "update/release.hpp"

namespace dovra::update {
namespace {

// The cases cover each way an address could leave the prefix: a shorter string, dot segments, a
// query, a fragment, user info, a backslash, a space, a newline, a change of case in the host or
// the path, plain http, and a host that only starts like the expected one. The prefix itself, with
// nothing after it, counts as trusted, and so does a file name with several dots.
TEST(TrustedUpdateUrl, OnlyAddressesUnderThePrefixWithoutTricksPass) {
  const std::string prefix = "https://github.com/dovra-team/dovra-remote-app/releases/download/dovra-remote-v";
  // Pinning the length makes substr(0, 78) below drop exactly the last character, so that case is
  // an address one character short of the prefix.
  ASSERT_EQ(prefix.size(), 79u);
  const struct {
    std::string url;
    bool trusted;
  } cases[] = {
      {prefix, true},
      {prefix + "1.2.0/dovra-remote-linux-x86_64", true},
      {prefix + "1.2.0/a.b.c", true},
      {prefix.substr(0, 78), false},
      {prefix + "1.2.0/../../evil", false},
      {prefix + "1.2.0/..", false},
      {prefix + "1.2.0/file?x=1", false},
      {prefix + "1.2.0/file#part", false},
      {prefix + "1.2.0/user@host", false},
      {prefix + "1.2.0\\file", false},
      {prefix + "1.2.0/a file", false},
      {prefix + "1.2.0/a\nfile", false},
      {"https://GitHub.com/dovra-team/dovra-remote-app/releases/download/dovra-remote-v1.2.0/f", false},
      {"https://github.com/dovra-team/dovra-remote-app/releases/download/Dovra-remote-v1.2.0/f", false},
      {"http://github.com/dovra-team/dovra-remote-app/releases/download/dovra-remote-v1.2.0/f", false},
      {"https://github.com.evil.example/dovra-team/dovra-remote-app/releases/download/dovra-remote-v1", false},
      {"", false},
  };
  // Streaming c.url names the failing case, since the table has no label column.
  for (const auto& c : cases) EXPECT_EQ(is_trusted_update_url(c.url, prefix), c.trusted) << c.url;
}

// The feed and the download prefix both hang off source.base, so moving the base moves both
// together.
TEST(TrustedUpdateUrl, TheBuiltInSourceNamesFeedAndPrefixUnderOneBase) {
  const auto source = release_source();
  EXPECT_TRUE(source.base.starts_with("https://"));
  EXPECT_TRUE(source.base.ends_with("/releases/download/"));
  EXPECT_EQ(source.feed_url(), source.base + "dovra-remote/latest.json");
  // The feed sits under the base but outside the versioned download prefix, so even the built-in
  // feed address is refused as a package address.
  EXPECT_FALSE(is_trusted_update_url(source.feed_url(), source.download_prefix()));
}

// The word "signature" in any case wins even beside connection words ("could not connect; bad
// Signature"). Words about hosts, connecting, reachability or timeouts come next. Any other text,
// including the empty one, is shown unchanged and keeps its case.
TEST(UpdateErrorText, SignatureWinsThenConnectionThenTheTextItself) {
  const std::string signature = "The update's signature is not valid, so it was not installed.";
  const std::string connection = "No connection to the update server.";
  const struct {
    std::string error;
    std::string shown;
  } cases[] = {
      {"the file does not match its signature", signature},
      {"SIGNATURE mismatch", signature},
      {"could not connect; bad Signature", signature},
      {"Could not resolve host (DNS)", connection},
      {"Failed to CONNECT to host", connection},
      {"network unreachable", connection},
      {"Operation Timed Out after 900000 ms", connection},
      {"Download request failed with status: 404", "Download request failed with status: 404"},
      {"Mixed Case Text stays", "Mixed Case Text stays"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(update_error_text(c.error), c.shown) << c.error;
}

}  // namespace
}  // namespace dovra::update
