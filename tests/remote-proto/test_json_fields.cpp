// Tests of the record reader that a message's own reader cannot show: what it does to the values it reads.
#include "remote-proto/json_fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace dovra::remote_proto {
namespace {

struct Entries {
  std::vector<std::string> entries;
};

// A list of long texts (an inbox reply's entries, up to the 10 MiB body) is handed over, not copied: a copy
// would hold every entry twice until the text is let go.
TEST(JsonFields, TextsOfAListAreMovedOutOfTheValueRead) {
  constexpr std::array kFields = {json_field<&Entries::entries>("entries")};
  const std::string long_text(4096, 'A');  // beyond the short-string buffer: a text of its own allocation
  auto top = read_json_strict(R"({"entries":[")" + long_text + R"(",")" + long_text + R"("]})");
  ASSERT_TRUE(top.ok()) << top.error();
  const auto& list = top->members.at(0).value;
  const std::array read_at = {list[0].get_ref<const std::string&>().data(), list[1].get_ref<const std::string&>().data()};

  auto record = read_record(*top, kFields, "struct Entries");
  ASSERT_TRUE(record.ok()) << record.error();
  ASSERT_EQ(record->entries, (std::vector<std::string>{long_text, long_text}));
  EXPECT_EQ(record->entries[0].data(), read_at[0]);
  EXPECT_EQ(record->entries[1].data(), read_at[1]);
}

}  // namespace
}  // namespace dovra::remote_proto
