// Strict readers of the reply types, driven by one table of fields per type.
#include "remote/replies.hpp"

#include <array>
#include <limits>
#include <optional>
#include <span>

#include "remote-proto/json_reader.hpp"

namespace dovra::remote {
namespace {

using nlohmann::json;
using Failure = std::optional<std::string>;

// How a value looks in the reader's texts.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Failure read_string(const json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

Failure read_bool(const json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

Failure read_i64(const json& value, std::int64_t& out) {
  if (value.type() == json::value_t::number_integer) {
    out = value.get<std::int64_t>();
    return std::nullopt;
  }
  if (value.type() == json::value_t::number_unsigned) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return "invalid value: integer `" + value.dump() + "`, expected i64";
    out = static_cast<std::int64_t>(unsigned_value);
    return std::nullopt;
  }
  return invalid_type(value, "i64");
}

Failure read_strings(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  for (const auto& element : value) {
    if (!element.is_string()) return invalid_type(element, "a string");
    out.push_back(element.get<std::string>());
  }
  return std::nullopt;
}

template <class T>
struct Field {
  const char* name;
  bool required;
  Failure (*read)(const json&, T&);
};

template <class T>
struct StructShape {
  const char* type_name;  // "struct X"
  std::span<const Field<T>> fields;
};

std::string length_expectation(const char* type_name, std::size_t count) {
  return std::string(type_name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

template <class T>
Result<T, std::string> read_members(const std::vector<remote_proto::JsonMember>& members, const StructShape<T>& shape) {
  T out{};
  std::array<bool, 8> seen{};
  for (const auto& member : members) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (member.key != shape.fields[i].name) continue;
      if (seen[i]) return fail("duplicate field `" + member.key + "`");
      seen[i] = true;
      if (auto failure = shape.fields[i].read(member.value, out)) return fail(std::move(*failure));
    }
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].required && !seen[i]) return fail(std::string("missing field `") + shape.fields[i].name + "`");
  return out;
}

template <class T>
Result<T, std::string> read_elements(const std::vector<json>& elements, const StructShape<T>& shape) {
  T out{};
  const std::size_t count = shape.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= elements.size()) {
      if (!shape.fields[i].required) continue;  // an absent optional value keeps its default
      return fail("invalid length " + std::to_string(i) + ", expected " + length_expectation(shape.type_name, count));
    }
    if (auto failure = shape.fields[i].read(elements[i], out)) return fail(std::move(*failure));
  }
  if (elements.size() > count)
    return fail("invalid length " + std::to_string(elements.size()) + ", expected " +
                length_expectation(shape.type_name, count));
  return out;
}

template <class T>
Result<T, std::string> read_struct(std::string_view body, const StructShape<T>& shape) {
  auto top = remote_proto::read_json_strict(body);
  if (!top) return fail(top.error());
  switch (top->form) {
    case remote_proto::JsonTop::Form::Object:
      return read_members(top->members, shape);
    case remote_proto::JsonTop::Form::Array:
      return read_elements(top->elements, shape);
    case remote_proto::JsonTop::Form::Scalar:
      break;
  }
  return fail(invalid_type(top->scalar, shape.type_name));
}

constexpr Field<RegisterResp> kRegisterFields[] = {
    {"id", true, [](const json& v, RegisterResp& out) { return read_string(v, out.id); }},
};
constexpr Field<InboxResp> kInboxFields[] = {
    {"messages", true, [](const json& v, InboxResp& out) { return read_strings(v, out.messages); }},
};
constexpr Field<SessionBeatResp> kBeatFields[] = {
    {"stop", true, [](const json& v, SessionBeatResp& out) { return read_bool(v, out.stop); }},
    {"reason", false, [](const json& v, SessionBeatResp& out) { return read_string(v, out.reason); }},
    {"direct_left", true, [](const json& v, SessionBeatResp& out) { return read_i64(v, out.direct_left); }},
    {"relay_left", true, [](const json& v, SessionBeatResp& out) { return read_i64(v, out.relay_left); }},
};
constexpr Field<ApiError> kApiErrorFields[] = {
    {"error", true, [](const json& v, ApiError& out) { return read_string(v, out.error); }},
};

}  // namespace

Result<RegisterResp, std::string> read_register_resp(std::string_view body) {
  return read_struct(body, StructShape<RegisterResp>{"struct RegisterResp", kRegisterFields});
}

Result<InboxResp, std::string> read_inbox_resp(std::string_view body) {
  return read_struct(body, StructShape<InboxResp>{"struct InboxResp", kInboxFields});
}

Result<SessionBeatResp, std::string> read_session_beat_resp(std::string_view body) {
  return read_struct(body, StructShape<SessionBeatResp>{"struct SessionBeatResp", kBeatFields});
}

Result<ApiError, std::string> read_api_error(std::string_view body) {
  return read_struct(body, StructShape<ApiError>{"struct ApiError", kApiErrorFields});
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
