// The release feed's strict reader.
#include <gtest/gtest.h>

#include "update/feed.hpp"

namespace dovra::update {
namespace {

// The feed lists several platforms, and read_feed takes only the entry named by its second
// argument. The version text is kept as written and also parsed, so "1.3.0-rc.2" yields the
// pre-release parts "rc" and "2". A newline inside the signature survives the read.
TEST(Feed, ReadsTheReleaseForThisPlatform) {
  const auto release = read_feed(R"({"version": "1.3.0-rc.2", "notes": "Faster.", "pub_date": "2026-12-01",
      "platforms": {"windows-x86_64": {"url": "w", "signature": "s"},
                    "linux-x86_64": {"url": "https://x/p", "signature": "sig\ntext"}}})",
                                 "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.3.0-rc.2");
  EXPECT_EQ(release->parsed.pre_release, (std::vector<std::string>{"rc", "2"}));
  EXPECT_EQ(release->notes, "Faster.");
  EXPECT_EQ(release->url, "https://x/p");
  EXPECT_EQ(release->signature, "sig\ntext");

  // An absent notes field and a JSON null both read as empty notes, not as an error.
  for (const char* no_notes : {R"({"version": "1.0.0", "platforms": {"p": {"url": "u", "signature": "s"}}})",
                               R"({"version": "1.0.0", "notes": null, "platforms": {"p": {"url": "u", "signature": "s"}}})"}) {
    const auto bare = read_feed(no_notes, "p");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->notes, "");
  }
}

// The cases are: no text at all, an array instead of an object, a repeated key, a missing or
// mistyped version, a version with only two parts, platforms that is not a map, no entry for "p",
// an entry without a signature, an entry that is a string, and notes of the wrong type.
TEST(Feed, RefusesWhatIsNotAFeedWithATextThatSaysWhy) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "the update feed does not read: "},
      {"[1]", "the update feed does not read: "},
      {R"({"version": "1.0.0", "version": "2.0.0", "platforms": {}})", "duplicate field `version`"},
      {R"({"platforms": {}})", "missing field `version`"},
      {R"({"version": 1, "platforms": {}})", "invalid type: integer `1`, expected a string"},
      {R"({"version": "1.0", "platforms": {}})", "invalid version \"1.0\""},
      {R"({"version": "1.0.0", "platforms": []})", "expected a map of platforms"},
      {R"({"version": "1.0.0", "platforms": {"other": {}}})", "no release for the platform \"p\""},
      {R"({"version": "1.0.0", "platforms": {"p": {"url": "u"}}})", "missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"p": "u"}})", "expected struct Platform"},
      {R"({"version": "1.0.0", "notes": 3, "platforms": {"p": {"url": "u", "signature": "s"}}})",
       "expected a string"},
  };
  for (const auto& c : cases) {
    const auto feed = read_feed(c.text, "p");
    ASSERT_FALSE(feed) << c.text;
    // Every refusal starts with one fixed phrase, so a caller can tell a feed failure from other
    // errors.
    EXPECT_TRUE(feed.error().starts_with("the update feed does not read: ")) << feed.error();
    // find rather than equality lets the message carry more text around the expected part, such as
    // the parser's position.
    EXPECT_NE(feed.error().find(c.error), std::string::npos) << c.text << " -> " << feed.error();
  }
}

}  // namespace
}  // namespace dovra::update
