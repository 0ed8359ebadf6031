// Tests of the strict JSON reader: what it refuses, the shape it hands back, number kinds, nesting depth
// and the wipe of string values.
#include "remote-proto/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace dovra::remote_proto {
namespace {

using nlohmann::json;
using namespace std::string_literals;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
  const std::string refused[] = {
      "",
      " \t\r\n",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{} {}",
      "{\"a\":1} x",
      "{}\f",           // form feed is not JSON white space
      "{}\v",
      "{}\0"s,          // a NUL after the value is a byte like any other
      "{}\0{}"s,
      "\0"s,
      "[\"a\0\"]"s,
      "\xEF\xBB\xBF{}",  // leading byte-order mark
      " \xEF\xBB\xBF{}",
      "[1] // note",     // no comments
      "NaN",
      "[Infinity]",
      "'a'",
      "[01]",
      "[+1]",
      "[.5]",
      "[\"tab\there\"]",  // raw control character inside a string
  };
  for (const std::string& text : refused) {
    auto read = read_json_strict(text);
    EXPECT_FALSE(read.ok()) << "accepted: " << text;
    if (!read.ok()) {
      EXPECT_FALSE(read.error().empty()) << text;
    }
  }
}

TEST(JsonReader, RefusesNumbersBeyondTheDoubleRangeAnywhere) {
  for (const char* text :
       {"1e400", "-1e400", "[1e400]", "{\"skip\":{\"deep\":[0,1E+400]}}", "{\"a\":1,\"b\":-2e308}"}) {
    EXPECT_FALSE(read_json_strict(text).ok()) << text;
  }
  // Underflow is not beyond the range: it reads as zero.
  auto tiny = read_json_strict("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->scalar.get<double>(), 0.0);
}

TEST(JsonReader, RefusesInvalidUtf8AndLoneSurrogatesInStrings) {
  const std::string refused[] = {
      "[\"\xC3\x28\"]",          // broken two-byte sequence
      "[\"\xC0\xAF\"]",          // overlong solidus
      "[\"\xED\xA0\x80\"]",      // encoded surrogate
      "[\"\xF4\x90\x80\x80\"]",  // above U+10FFFF
      "[\"\xFF\"]",
      "[\"\\ud800\"]",  // lone high surrogate as an escape
      "[\"\\udc00x\"]",
      "{\"\xC3\":1}",  // keys are strings too
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(read_json_strict(text).ok()) << text;
  }
  auto pair = read_json_strict("[\"\\ud83d\\ude00\\u0000\\/\"]");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->elements.at(0).get<std::string>(), "\xF0\x9F\x98\x80\0/"s);
}

TEST(JsonReader, AcceptsWhiteSpaceAroundTheValue) {
  auto read = read_json_strict(" \t\r\n{\"a\":1} \t\r\n");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->form, JsonTop::Form::Object);
}

TEST(JsonReader, TopObjectKeepsEveryMemberInOrder) {
  auto read = read_json_strict(R"({"b":1,"a":"x","b":[true,null],"":{}})");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->form, JsonTop::Form::Object);
  ASSERT_EQ(read->members.size(), 4u);
  EXPECT_EQ(read->members[0].key, "b");
  EXPECT_EQ(read->members[0].value, json(1));
  EXPECT_EQ(read->members[1].key, "a");
  EXPECT_EQ(read->members[1].value, json("x"));
  EXPECT_EQ(read->members[2].key, "b");
  EXPECT_EQ(read->members[2].value, json::parse("[true,null]"));
  EXPECT_EQ(read->members[3].key, "");
  EXPECT_EQ(read->members[3].value, json::object());
  EXPECT_TRUE(read->elements.empty());
}

TEST(JsonReader, NestedObjectsKeepTheLastOccurrenceOfAKey) {
  auto read = read_json_strict(R"([{"k":1,"j":[{"k":"a","k":"b"}],"k":2}, 3, {}])");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->form, JsonTop::Form::Array);
  ASSERT_EQ(read->elements.size(), 3u);
  EXPECT_EQ(read->elements[0], json::parse(R"({"k":2,"j":[{"k":"b"}]})"));
  EXPECT_EQ(read->elements[1], json(3));
  EXPECT_EQ(read->elements[2], json::object());
  EXPECT_TRUE(read->members.empty());
}

TEST(JsonReader, ReadsEmptyContainersAndScalarsAtTheTop) {
  struct Case {
    const char* text;
    JsonTop::Form form;
  };
  const Case cases[] = {
      {"{}", JsonTop::Form::Object}, {"[]", JsonTop::Form::Array},  {"\"s\"", JsonTop::Form::Scalar},
      {"null", JsonTop::Form::Scalar}, {"false", JsonTop::Form::Scalar}, {"7", JsonTop::Form::Scalar},
  };
  for (const Case& c : cases) {
    auto read = read_json_strict(c.text);
    ASSERT_TRUE(read.ok()) << c.text;
    EXPECT_EQ(read->form, c.form) << c.text;
    EXPECT_TRUE(read->members.empty() && read->elements.empty()) << c.text;
  }
  EXPECT_EQ(read_json_strict("\"s\"")->scalar, json("s"));
  EXPECT_TRUE(read_json_strict("null")->scalar.is_null());
}

TEST(JsonReader, NumbersKeepTheirKinds) {
  struct Case {
    const char* text;
    json::value_t kind;
  };
  const Case cases[] = {
      {"0", json::value_t::number_unsigned},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"18446744073709551616", json::value_t::number_float},
      {"-0", json::value_t::number_integer},
      {"-1", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      {"-9223372036854775809", json::value_t::number_float},
      {"1.0", json::value_t::number_float},
      {"1e2", json::value_t::number_float},
      {"-0.0", json::value_t::number_float},
  };
  for (const Case& c : cases) {
    // The same kinds at the top, in a top object's member and deep inside a value.
    const std::string texts[] = {c.text, std::string("{\"n\":") + c.text + "}",
                                 std::string("[{\"a\":[") + c.text + "]}]"};
    auto top = read_json_strict(texts[0]);
    auto member = read_json_strict(texts[1]);
    auto deep = read_json_strict(texts[2]);
    ASSERT_TRUE(top.ok() && member.ok() && deep.ok()) << c.text;
    EXPECT_EQ(top->scalar.type(), c.kind) << c.text;
    EXPECT_EQ(member->members.at(0).value.type(), c.kind) << c.text;
    EXPECT_EQ(deep->elements.at(0)["a"][0].type(), c.kind) << c.text;
  }
  EXPECT_EQ(read_json_strict("18446744073709551615")->scalar.get<std::uint64_t>(), 18446744073709551615u);
}

TEST(JsonReader, CountsNestingFromTheTopValue) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    bool ok;
  };
  const Case cases[] = {
      {nested_arrays(127), kMaxJsonDepth, true},
      {nested_arrays(128), kMaxJsonDepth, false},
      {"{\"skip\":" + nested_arrays(126) + "}", kMaxJsonDepth, true},
      {"{\"skip\":" + nested_arrays(127) + "}", kMaxJsonDepth, false},
      {"[1,{\"a\":{\"b\":[]}}]", 4, true},
      {"[1,{\"a\":{\"b\":[[]]}}]", 4, false},
      {"{\"a\":{}}", 1, false},
      {"\"scalar\"", 0, true},
      {"[]", 0, false},
      {nested_arrays(100000), kMaxJsonDepth, false},  // far too deep: refused without exhausting anything
  };
  for (const Case& c : cases) {
    auto read = read_json_strict(c.text, c.max_depth);
    EXPECT_EQ(read.ok(), c.ok) << c.text.substr(0, 40) << " at depth " << c.max_depth;
  }
}

TEST(JsonReader, WipesEveryStringValueKeepingItsAllocation) {
  json value =
      json::parse(R"({"p":"a secret long enough to leave the small buffer","n":[1,"short",{"q":"x"}],"b":true})");
  std::string& long_text = value["p"].get_ref<std::string&>();
  std::string& short_text = value["n"][1].get_ref<std::string&>();
  const char* long_buffer = long_text.data();
  const std::size_t long_capacity = long_text.capacity();
  const std::size_t short_capacity = short_text.capacity();

  wipe_json_strings(value);

  EXPECT_EQ(long_text.data(), long_buffer);
  EXPECT_TRUE(std::all_of(long_buffer, long_buffer + long_capacity, [](char c) { return c == '\0'; }));
  EXPECT_TRUE(std::all_of(short_text.data(), short_text.data() + short_capacity, [](char c) { return c == '\0'; }));
  EXPECT_EQ(value, json::parse(R"({"p":"","n":[1,"",{"q":""}],"b":true})"));

  auto top = read_json_strict(R"({"a":"x","b":["y"]})");
  ASSERT_TRUE(top.ok());
  wipe_json_strings(*top);
  EXPECT_EQ(top->members[0].value, json(""));
  EXPECT_EQ(top->members[1].value, json::parse(R"([""])"));
  EXPECT_EQ(top->members[0].key, "a");
}

}  // namespace
}  // namespace dovra::remote_proto
