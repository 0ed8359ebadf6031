// The release a trusted comment names, read strictly, and matched against the feed's offer.
#include <gtest/gtest.h>

#include "update/signed_release.hpp"

namespace dovra::update {
namespace {

// The comment must be exactly "version:<version> file:<name>". Pre-release and build parts are
// kept as written, and a name may contain dots, dashes and underscores.
TEST(ReleaseComment, ReadsTheTwoFieldsExactlyAsWritten) {
  const struct {
    const char* comment;
    const char* version;
    const char* file;
  } cases[] = {
      {"version:9.0.0 file:dovra-remote", "9.0.0", "dovra-remote"},
      {"version:1.2.3-rc.1+build.5 file:dovra-remote_x86-64.bin", "1.2.3-rc.1+build.5", "dovra-remote_x86-64.bin"},
  };
  for (const auto& c : cases) {
    const auto read = read_release_comment(c.comment);
    ASSERT_TRUE(read) << c.comment << ": " << read.error();
    EXPECT_EQ(read->version, c.version);
    EXPECT_EQ(read->file, c.file);
  }
  // A 255-character file name is the longest accepted; 256 is refused below.
  const auto longest = "version:1.0.0 file:" + std::string(255, 'f');
  EXPECT_TRUE(read_release_comment(longest));
}

// Every malformed shape gives one identical text. The cases cover field order, missing fields,
// doubled, leading or trailing spaces, a space after a colon, a tab, capital keys, repeated
// fields, a trailing CR, a "v" prefix, a two-part version, empty, dot, parent and path names, a
// percent escape, an overlong name, and minisign's default comment.
TEST(ReleaseComment, RefusesEveryOtherShapeWithOneSignatureText) {
  const std::string text =
      "the signature's trusted comment does not name a release as \"version:<version> "
      "file:<file name>\"";
  const std::string comments[] = {
      "",
      "version:9.0.0",
      "file:dovra-remote",
      "file:dovra-remote version:9.0.0",
      "version:9.0.0  file:dovra-remote",
      " version:9.0.0 file:dovra-remote",
      "version:9.0.0 file:dovra-remote ",
      "version: 9.0.0 file:dovra-remote",
      "version:9.0.0 file: dovra-remote",
      "version:9.0.0\tfile:dovra-remote",
      "Version:9.0.0 file:dovra-remote",
      "version:9.0.0 File:dovra-remote",
      "version:9.0.0 version:9.0.1 file:dovra-remote",
      "version:9.0.0 file:dovra-remote file:other",
      "version:9.0.0 file:dovra-remote\r",
      "version:v9.0.0 file:dovra-remote",
      "version:9.0 file:dovra-remote",
      "version:9.0.0 file:",
      "version:9.0.0 file:.",
      "version:9.0.0 file:..",
      "version:9.0.0 file:../dovra-remote",
      "version:9.0.0 file:bin/dovra-remote",
      "version:9.0.0 file:dovra%2Dremote",
      "version:9.0.0 file:" + std::string(256, 'f'),
      "timestamp:1700000000\tfile:dovra-remote\thashed",
  };
  for (const auto& comment : comments) {
    const auto read = read_release_comment(comment);
    ASSERT_FALSE(read) << comment;
    // Because the text contains "signature", the user sees these as a signature failure.
    EXPECT_EQ(read.error(), text) << comment;
  }
}

// The signed version and the offer must agree in full text, build metadata included ("2.0.0+b"
// against "2.0.0+a"). The file name must equal the offered address's last part exactly, so a
// trailing "/" fails. The signed version must also be newer than the running 1.0.0, and a
// pre-release such as 1.0.1-rc.1 is newer. In the last case the signed 1.0.0-rc.9 both differs
// from the offer and is older, and "not newer" is the refusal given.
TEST(ReleaseComment, MatchesOnlyTheOfferedFileAndVersionWhenNewer) {
  const auto running = read_version("1.0.0");
  const auto offered = [](const char* version, const char* url) {
    return Release{version, *read_version(version), "", url, ""};
  };
  // Every comment in the table is well formed, so the result is read directly.
  const auto signed_as = [](const char* comment) { return *read_release_comment(comment); };
  const std::string url = "https://h/releases/download/dovra-remote-v2.0.0/dovra-remote";
  const struct {
    const char* comment;
    Release offer;
    const char* refusal;  // none when it matches
  } cases[] = {
      {"version:2.0.0 file:dovra-remote", offered("2.0.0", url.c_str()), nullptr},
      {"version:1.0.1-rc.1 file:dovra-remote", offered("1.0.1-rc.1", url.c_str()), nullptr},
      {"version:2.0.0 file:dovra-remote", offered("2.0.1", url.c_str()), kOtherVersionText},
      {"version:2.0.0+b file:dovra-remote", offered("2.0.0+a", url.c_str()), kOtherVersionText},
      {"version:2.0.0 file:dovra-remote-aarch64", offered("2.0.0", url.c_str()), kOtherFileText},
      {"version:2.0.0 file:dovra-remote", offered("2.0.0", (url + "/").c_str()), kOtherFileText},
      {"version:1.0.0 file:dovra-remote", offered("1.0.0", url.c_str()), kNotNewerText},
      {"version:1.0.0+b file:dovra-remote", offered("1.0.0+b", url.c_str()), kNotNewerText},
      {"version:1.0.0-rc.9 file:dovra-remote", offered("2.0.0", url.c_str()), kNotNewerText},
  };
  for (const auto& c : cases) {
    // The running version is passed separately from the offer, so "not newer" is judged against it
    // and not against the feed.
    const auto matched = match_signed_release(signed_as(c.comment), c.offer, *running);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(matched) << c.comment << ": " << matched.error();
    } else {
      ASSERT_FALSE(matched) << c.comment;
      EXPECT_EQ(matched.error(), c.refusal) << c.comment;
    }
  }
}

}  // namespace
}  // namespace dovra::update
