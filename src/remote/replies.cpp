// Strict readers of the reply types: each type describes its fields to the protocol library's record
// reader.
#include "remote/replies.hpp"

#include <array>

#include "remote-proto/json_fields.hpp"
#include "remote-proto/json_reader.hpp"

namespace dovra::remote {
namespace {

using nlohmann::json;
using remote_proto::json_field;
using remote_proto::Presence;

constexpr std::array kRegisterFields = {json_field<&RegisterResp::id>("id")};
constexpr std::array kInboxFields = {json_field<&InboxResp::messages>("messages")};
constexpr std::array kBeatFields = {
    json_field<&SessionBeatResp::stop>("stop"),
    json_field<&SessionBeatResp::reason>("reason", Presence::Optional),
    json_field<&SessionBeatResp::direct_left>("direct_left"),
    json_field<&SessionBeatResp::relay_left>("relay_left"),
};
constexpr std::array kApiErrorFields = {json_field<&ApiError::error>("error")};

template <class Record, std::size_t N>
Result<Record, std::string> read_reply(std::string_view body, const std::array<remote_proto::JsonField<Record>, N>& fields,
                                       std::string_view type_name) {
  auto top = remote_proto::read_json_strict(body);
  if (!top) return fail(top.error());
  return remote_proto::read_record(*top, fields, type_name);
}

}  // namespace

Result<RegisterResp, std::string> read_register_resp(std::string_view body) {
  return read_reply(body, kRegisterFields, "struct RegisterResp");
}

Result<InboxResp, std::string> read_inbox_resp(std::string_view body) {
  return read_reply(body, kInboxFields, "struct InboxResp");
}

Result<SessionBeatResp, std::string> read_session_beat_resp(std::string_view body) {
  return read_reply(body, kBeatFields, "struct SessionBeatResp");
}

Result<ApiError, std::string> read_api_error(std::string_view body) {
  return read_reply(body, kApiErrorFields, "struct ApiError");
}

Result<json, std::string> read_any_reply(std::string_view body) {
  auto top = remote_proto::read_json_strict(body);
  if (!top) return fail(top.error());
  switch (top->form) {
    case remote_proto::JsonTop::Form::Object: {
      json object = json::object();
      for (auto& member : top->members) object[member.key] = std::move(member.value);
      return object;
    }
    case remote_proto::JsonTop::Form::Array:
      return json(std::move(top->elements));
    case remote_proto::JsonTop::Form::Scalar:
      break;
  }
  return std::move(top->scalar);
}

}  // namespace dovra::remote
