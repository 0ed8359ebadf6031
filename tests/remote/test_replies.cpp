// The strict readers of the meeting point's replies, and the texts of RemoteError.
#include <string>

#include <gtest/gtest.h>

#include "remote/errors.hpp"
#include "remote/replies.hpp"

namespace dovra::remote {
namespace {

TEST(ReplyReaders, InboxReplies) {
  struct Case {
    const char* body;
    std::vector<std::string> messages;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"messages":["a","b"]})", {"a", "b"}, nullptr},
      {R"({"messages":[],"next":{"deep":[1,2]}})", {}, nullptr},
      {R"([["x"]])", {"x"}, nullptr},
      {R"({})", {}, "missing field `messages`"},
      {R"({"messages":5})", {}, "invalid type: integer `5`, expected a sequence"},
      {R"({"messages":["a",1]})", {}, "invalid type: integer `1`, expected a string"},
      {R"({"messages":[],"messages":[]})", {}, "duplicate field `messages`"},
      {R"([])", {}, "invalid length 0, expected struct InboxResp with 1 element"},
      {R"([[],[]])", {}, "invalid length 2, expected struct InboxResp with 1 element"},
      {R"(null)", {}, "invalid type: null, expected struct InboxResp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_inbox_resp(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->messages, c.messages);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ReplyReaders, SessionBeatReplies) {
  struct Case {
    const char* body;
    SessionBeatResp value;
    const char* error;
  };
  const Case cases[] = {
      {R"({"stop":false,"direct_left":0,"relay_left":0})", {false, "", 0, 0}, nullptr},
      {R"({"relay_left":-9223372036854775808,"reason":"r","stop":true,"direct_left":9223372036854775807})",
       {true, "r", INT64_MAX, INT64_MIN}, nullptr},
      {R"([true,"done",1,2])", {true, "done", 1, 2}, nullptr},
      {R"({"stop":false,"reason":null,"direct_left":0,"relay_left":0})", {}, "invalid type: null, expected a string"},
      {R"({"stop":0,"direct_left":0,"relay_left":0})", {}, "invalid type: integer `0`, expected a boolean"},
      {R"({"stop":false,"direct_left":1.5,"relay_left":0})", {}, "invalid type: floating point `1.5`, expected i64"},
      {R"({"stop":false,"direct_left":1e2,"relay_left":0})", {}, "invalid type: floating point `100.0`, expected i64"},
      {R"({"stop":false,"direct_left":9223372036854775808,"relay_left":0})", {},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"stop":false,"relay_left":0})", {}, "missing field `direct_left`"},
      {R"([true])", {}, "invalid length 2, expected struct SessionBeatResp with 4 elements"},
      {R"([true,"",1])", {}, "invalid length 3, expected struct SessionBeatResp with 4 elements"},
      {R"([true,"",1,2,3])", {}, "invalid length 5, expected struct SessionBeatResp with 4 elements"},
      {R"("stop")", {}, "invalid type: string \"stop\", expected struct SessionBeatResp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_session_beat_resp(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->stop, c.value.stop);
      EXPECT_EQ(read->reason, c.value.reason);
      EXPECT_EQ(read->direct_left, c.value.direct_left);
      EXPECT_EQ(read->relay_left, c.value.relay_left);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ReplyReaders, ApiErrorAndAnyValue) {
  EXPECT_EQ(read_api_error(R"({"error":"gone","code":7})")->error, "gone");
  EXPECT_EQ(read_api_error("[1]").error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_api_error("true").error(), "invalid type: boolean `true`, expected struct ApiError");
  EXPECT_EQ(read_api_error("{\"a\":{}}").error(), "missing field `error`");
  EXPECT_TRUE(read_any_reply(" 7 \r\n").ok());
  EXPECT_FALSE(read_any_reply("7 7").ok());
  EXPECT_FALSE(read_any_reply("").ok());
  EXPECT_FALSE(read_any_reply("1e400").ok());
}

TEST(RemoteErrorText, EveryKindHasItsForm) {
  const std::pair<RemoteError, std::string> cases[] = {
      {RemoteError::protocol(remote_proto::ProtoError::RandomnessUnavailable), "randomness unavailable"},
      {RemoteError::network("Could not resolve host"), "network: Could not resolve host"},
      {RemoteError::meeting_point(503, ""), "meeting point (503): "},
      {RemoteError::meeting_point(404, "no such device"), "meeting point (404): no such device"},
      {RemoteError::message("the meeting point must be an https:// address"),
       "the meeting point must be an https:// address"},
      {RemoteError::channel("closed"), "channel: closed"},
      {RemoteError::timed_out(), "the other computer did not answer in time"},
      {RemoteError::offline(), "the computer is not online"},
      {RemoteError::declined("busy"), "the person at the other computer declined: busy"},
      {RemoteError::text_pair("code", "shown"), "shown"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(remote_error_text(error), text);
}

TEST(RemoteErrorText, JsonFailuresBecomeTheChannelKind) {
  try {
    const auto never = nlohmann::json::parse("{");
    (void)never;
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    const RemoteError error = channel_error_from_json(e);
    EXPECT_EQ(remote_error_text(error), std::string("channel: ") + e.what());
  }
}

}  // namespace
}  // namespace dovra::remote
