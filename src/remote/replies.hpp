// The meeting point's reply types and their strict readers. Each reader takes the whole reply body: one
// JSON value and nothing after it but white space; an object's members in any order (unknown ones skipped,
// a known one twice refused), or an array of the values in member order. Failures carry the reader's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync-proto/result.hpp"

namespace dovra::remote {

struct RegisterResp {
  std::string id;
};

struct InboxResp {
  std::vector<std::string> messages;
};

struct SessionBeatResp {
  bool stop = false;
  std::string reason;  // optional in the reply: absent is empty, null is refused
  std::int64_t direct_left = 0;
  std::int64_t relay_left = 0;
};

struct ApiError {
  std::string error;
};

Result<RegisterResp, std::string> read_register_resp(std::string_view body);
Result<InboxResp, std::string> read_inbox_resp(std::string_view body);
Result<SessionBeatResp, std::string> read_session_beat_resp(std::string_view body);
Result<ApiError, std::string> read_api_error(std::string_view body);
// Any single JSON value (the reply of a send, and of the generic call).
Result<nlohmann::json, std::string> read_any_reply(std::string_view body);

}  // namespace dovra::remote
