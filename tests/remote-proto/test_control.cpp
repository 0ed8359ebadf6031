// Tests of the control messages: what the reader accepts and into what, what it refuses, the exact bytes of
// every written kind, and the wipe of a released "restart" password.
#include "remote-proto/control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>

namespace dovra::remote_proto {
namespace {

using namespace std::string_literals;

struct ReadCase {
  std::string text;
  Input expected;
};

Input restart(std::string password) { return input::Restart{sync_proto::SecretString(std::move(password))}; }

void expect_reads(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    auto read = deserialize_input(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    EXPECT_TRUE(*read == c.expected) << c.text;
  }
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DeserializeInput, ReadsEveryKindWithItsDefaults) {
  const ReadCase cases[] = {
      {R"({"t":"move","x":0.5,"y":0.25})", input::Move{0.5, 0.25, 0}},
      {R"({"t":"move","x":1,"y":-2,"m":255})", input::Move{1.0, -2.0, 255}},
      {R"({"t":"down","x":0.5,"y":0.25,"b":0})", input::Down{0.5, 0.25, 0, 1, 0}},
      {R"({"t":"up","x":0,"y":1,"b":2,"n":3,"m":4})", input::Up{0.0, 1.0, 2, 3, 4}},
      {R"({"t":"scroll","x":0.1,"y":0.2,"dx":-120,"dy":2.5})", input::Scroll{0.1, 0.2, -120.0, 2.5}},
      {R"({"t":"key","code":"KeyA","down":true})", input::Key{"KeyA", true, 0}},
      {R"({"t":"key","code":"","down":false,"m":9})", input::Key{"", false, 9}},
      {R"({"t":"keyframe"})", input::Keyframe{}},
      {R"({"t":"quality","relay":false})", input::Quality{false}},
      {R"({"t":"picture","level":255})", input::Picture{255}},
      {R"({"t":"clipboard","text":"a\nb\"c\u00e9\ud83d\ude00"})", input::Clipboard{"a\nb\"c\xC3\xA9\xF0\x9F\x98\x80"}},
      {R"({"t":"clipimage","data":"QUJD"})", input::ClipImage{"QUJD", false, ""}},
      {R"({"t":"clipimage","data":"","last":true,"text":"x"})", input::ClipImage{"", true, "x"}},
      {R"({"t":"chat","text":"\u0000/"})", input::Chat{"\0/"s}},
      {R"({"t":"display","id":4294967295})", input::Display{4294967295u}},
      {R"({"t":"file","id":0,"name":"a.txt","size":18446744073709551615})",
       input::File{0, "a.txt", std::numeric_limits<std::uint64_t>::max()}},
      {R"({"t":"chunk","id":2147483647,"data":"AA=="})", input::Chunk{2147483647u, "AA=="}},
      {R"({"t":"filedone","id":7})", input::FileDone{7}},
      {R"({"t":"filecancel","id":7})", input::FileCancel{7, ""}},
      {R"({"t":"filecancel","id":2147483648,"reason":"stopped"})", input::FileCancel{2147483648u, "stopped"}},
      {R"({"t":"restart","password":"pw"})", restart("pw")},
  };
  expect_reads(cases);
}

TEST(DeserializeInput, ObjectFormFindsTheTagAnywhereAndSkipsOtherMembers) {
  const ReadCase cases[] = {
      {R"({"x":0.5,"t":"move","y":0.5})", input::Move{0.5, 0.5, 0}},
      {R"({"y":0.5,"x":0.25,"t":"move"})", input::Move{0.25, 0.5, 0}},
      {R"({"t":"move","x":0,"y":0,"extra":{"a":[1,2]}})", input::Move{0.0, 0.0, 0}},
      // Skipped members may hold anything, null and repeated keys included; only field names count.
      {R"({"t":"move","X":null,"x":0,"e":1.5e308,"e":"s","y":0,"M":-1})", input::Move{0.0, 0.0, 0}},
      {R"({"t":"keyframe","x":1,"t2":null})", input::Keyframe{}},
      // Keys and the tag are compared after unescaping.
      {R"({"\u0074":"mo\u0076e","\u0078":0.5,"y":0})", input::Move{0.5, 0.0, 0}},
      {" \t\r\n{\"t\":\"keyframe\"} \t\r\n", input::Keyframe{}},
      // Integers of any kind are taken for doubles, to the nearest double.
      {R"({"t":"move","x":-0,"y":18446744073709551615})", input::Move{0.0, 18446744073709551615.0, 0}},
  };
  expect_reads(cases);
}

TEST(DeserializeInput, ArrayFormTakesFieldsInOrderAndDefaultsTheTail) {
  const ReadCase cases[] = {
      {R"(["down",0.5,0.5,0])", input::Down{0.5, 0.5, 0, 1, 0}},
      {R"(["up",0,0,1,2,3])", input::Up{0.0, 0.0, 1, 2, 3}},
      {R"(["move",0,1])", input::Move{0.0, 1.0, 0}},
      {R"(["keyframe"])", input::Keyframe{}},
      {R"(["clipimage","d"])", input::ClipImage{"d", false, ""}},
      {R"(["clipimage","d",true])", input::ClipImage{"d", true, ""}},
      {R"(["filecancel",7,"r"])", input::FileCancel{7, "r"}},
      {R"(["file",1,"n",2])", input::File{1, "n", 2}},
      {R"(["restart","pw"])", restart("pw")},
  };
  expect_reads(cases);
}

TEST(DeserializeInput, RefusesWholeMessagesThatBreakARule) {
  const std::string refused[] = {
      // Not one object or array.
      "", "   ", R"("move")", "1", "null", "true", "\xEF\xBB\xBF{\"t\":\"keyframe\"}",
      R"({"t":"keyframe"}x)", "{\"t\":\"keyframe\"}\0"s, R"({"t":"keyframe"}{})", R"({"t":"keyframe")",
      // Tag: missing, twice (even equal), not an exact tag, not a string.
      "{}", "[]", R"({"x":0,"y":0})", R"({"t":"move","t":"move","x":0,"y":0})", R"({"t":"Move","x":0,"y":0})",
      R"({"t":" move","x":0,"y":0})", R"({"t":"move\u0000","x":0,"y":0})", R"({"t":"","x":0})", R"({"t":1})",
      R"({"t":null})", R"({"t":["move"]})", R"(["Move",0,0])", R"([1,0,0])", R"([null])",
      // Fields: twice, missing, null, wrong type.
      R"({"t":"move","x":0,"y":0,"x":1})", R"({"t":"down","x":0,"y":0})", R"({"t":"down","x":0,"y":0,"b":0,"n":null})",
      R"({"t":"move","x":null,"y":0})", R"({"t":"move","x":"0","y":0})", R"({"t":"move","x":true,"y":0})",
      R"({"t":"key","code":"KeyA","down":1})", R"({"t":"key","code":7,"down":true})", R"({"t":"chat"})",
      R"({"t":"chat","text":null})", R"({"t":"chat","text":["a"]})", R"({"t":"quality","relay":"true"})",
      R"({"t":"clipimage","last":true})", R"({"t":"filecancel","reason":"r"})", R"({"t":"restart"})",
      // Unsigned fields: no fraction, exponent or sign even when whole, and within range.
      R"({"t":"down","x":0,"y":0,"b":1.0})", R"({"t":"down","x":0,"y":0,"b":1e2})",
      R"({"t":"down","x":0,"y":0,"b":256})",
      R"({"t":"down","x":0,"y":0,"b":-1})", R"({"t":"down","x":0,"y":0,"b":-0})", R"({"t":"picture","level":"1"})",
      R"({"t":"display","id":4294967296})", R"({"t":"file","id":0,"name":"a","size":18446744073709551616})",
      R"({"t":"file","id":0,"name":"a","size":-1})", R"({"t":"filedone","id":1E0})",
      // Numbers beyond the double range, wherever they stand.
      R"({"t":"move","x":1e400,"y":0})", R"({"t":"move","x":0,"y":0,"skipped":[{"n":-1e400}]})",
      R"({"t":"keyframe","e":1e400})",
      // Array form: too short, too long.
      R"(["down",0.5,0.5])", R"(["move",0,0,0,0])", R"(["keyframe",1])", R"(["keyframe",null])",
      R"(["move",0,0,null])",
      // Strings must be valid UTF-8.
      "{\"t\":\"chat\",\"text\":\"\xFF\"}", R"({"t":"chat","text":"\udc00"})",
      // A second password, or an element after it.
      R"({"t":"restart","password":"a","password":"b"})", R"(["restart","pw",1])",
  };
  for (const std::string& text : refused) {
    auto read = deserialize_input(text);
    EXPECT_FALSE(read.ok()) << "accepted: " << text;
  }
}

TEST(DeserializeInput, CountsNestingFromTheMessageItselfAlsoInSkippedMembers) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"t":"move","x":0,"y":0,"e":)" + nested_arrays(126) + "}", true},
      {R"({"t":"move","x":0,"y":0,"e":)" + nested_arrays(127) + "}", false},
      {R"(["keyframe"])", true},
      {R"({"t":"keyframe","e":)" + nested_arrays(127) + "}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deserialize_input(c.text).ok(), c.ok) << c.text.substr(0, 40);
  }
}

TEST(WipeInputSecrets, ZeroesTheWholeBufferOfARestartPassword) {
  // A short password lives inside the string object, a long one on the heap: both are wiped whole.
  for (const std::string& password : {"pw"s, "a password far longer than any inline buffer"s}) {
    auto read = deserialize_input(R"({"t":"restart","password":")" + password + R"("})");
    ASSERT_TRUE(read.ok());
    auto& secret = std::get<input::Restart>(*read).password;
    ASSERT_TRUE(secret == password);
    const char* buffer = secret.view().data();
    const std::size_t capacity = secret.capacity();

    wipe_input_secrets(*read);

    EXPECT_TRUE(secret.view().empty());
    ASSERT_EQ(secret.view().data(), buffer);  // the allocation is kept until the message is destroyed
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; })) << password;
  }
}

TEST(WipeInputSecrets, LeavesOtherKindsAsTheyAre) {
  Input chat = input::Chat{"hello"};
  wipe_input_secrets(chat);
  EXPECT_TRUE(chat == Input(input::Chat{"hello"}));
}

struct WriteCase {
  Output message;
  std::string bytes;
};

TEST(WriteOutput, WritesEveryKindInItsFieldOrder) {
  const WriteCase cases[] = {
      {output::Hello{"linux"}, R"({"t":"hello","os":"linux"})"},
      {output::Mode{true}, R"({"t":"mode","control":true})"},
      {output::Screen{1920, 4294967295u}, R"({"t":"screen","w":1920,"h":4294967295})"},
      {output::Bye{"the session ended"}, R"({"t":"bye","reason":"the session ended"})"},
      {output::Clipboard{""}, R"({"t":"clipboard","text":""})"},
      {output::ClipImage{"QUJD", false, "x"}, R"({"t":"clipimage","data":"QUJD","last":false,"text":"x"})"},
      {output::Chat{"hi"}, R"({"t":"chat","text":"hi"})"},
      {output::Displays{{}, 0}, R"({"t":"displays","list":[],"current":0})"},
      {output::Displays{{{0, 1920, 1080}}, 0}, R"({"t":"displays","list":[{"id":0,"w":1920,"h":1080}],"current":0})"},
      {output::Displays{{{1, 800, 600}, {1001, 1024, 768}}, 1001},
       R"({"t":"displays","list":[{"id":1,"w":800,"h":600},{"id":1001,"w":1024,"h":768}],"current":1001})"},
      {output::File{2147483648u, "a.txt", 18446744073709551615u},
       R"({"t":"file","id":2147483648,"name":"a.txt","size":18446744073709551615})"},
      {output::Chunk{3, "AA=="}, R"({"t":"chunk","id":3,"data":"AA=="})"},
      {output::FileDone{0}, R"({"t":"filedone","id":0})"},
      {output::FileCancel{5, ""}, R"({"t":"filecancel","id":5,"reason":""})"},
      {output::FileSaved{6, "b (2).txt"}, R"({"t":"filesaved","id":6,"name":"b (2).txt"})"},
      {output::Restartable{false}, R"({"t":"restartable","filevault":false})"},
      {output::Restarting{true, "r"}, R"({"t":"restarting","ok":true,"reason":"r"})"},
      {output::Notice{"secure_desktop", true}, R"({"t":"notice","kind":"secure_desktop","on":true})"},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(write_output(c.message), c.bytes);
  }
}

TEST(WriteOutput, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"line\n\"quoted\"", R"(line\n\"quoted\")"},
      {"\\ \b \t \f \r", R"(\\ \b \t \f \r)"},
      {"\0\x01\x1f"s, R"(\u0000\u0001\u001f)"},
      {"/ \x7f \xC3\xA9 \xF0\x9F\x98\x80", "/ \x7f \xC3\xA9 \xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8 (a file name from disk) are replaced, so the message stays valid JSON.
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_output(output::Chat{c.text}), R"({"t":"chat","text":")" + c.written + R"("})");
  }
}

TEST(WriteOutput, DisplayInfoIsWrittenAlone) {
  EXPECT_EQ(write_display_info({4294967295u, 0, 1}), R"({"id":4294967295,"w":0,"h":1})");
}

}  // namespace
}  // namespace dovra::remote_proto
