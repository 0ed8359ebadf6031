// Semantic-version reading and precedence, including pre-release ordering.
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace dovra::update {
namespace {

Version parse(const char* text) {
  auto version = read_version(text);
  EXPECT_TRUE(version) << text;
  return version ? *version : Version{};
}

TEST(Version, ReadsTheThreeFormsAndRefusesMalformedOnes) {
  const auto full = parse("1.20.3-rc.1+build.7");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.minor, 20u);
  EXPECT_EQ(full.patch, 3u);
  EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full.build, "build.7");

  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.-3", "1.2.3-",
                          "1.2.3-rc..1", "1.2.3-01", "1.2.3+", "1.2.3-r_c", " 1.2.3", "1.2.3 ",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(read_version(bad)) << bad;
  }
  EXPECT_EQ(read_version("x").error(), "invalid version \"x\"");
  EXPECT_TRUE(read_version("1.2.3-0a.--.0"));  // leading zeros are only refused in purely numeric identifiers
}

TEST(Version, PrecedenceFollowsTheStandardChain) {
  // Each one comes after the one before, as the standard lists them.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0-0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(compare_versions(parse(chain[i]), parse(chain[i + 1])), std::strong_ordering::less)
        << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare_versions(parse(chain[i + 1]), parse(chain[i])), std::strong_ordering::greater);
  }
  EXPECT_EQ(compare_versions(parse("1.0.0+a"), parse("1.0.0+b")), std::strong_ordering::equal);
  // Numeric identifiers compare by value even beyond 64 bits.
  EXPECT_EQ(compare_versions(parse("1.0.0-99999999999999999999"), parse("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
}

}  // namespace
}  // namespace dovra::update
