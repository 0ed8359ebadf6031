// The value rules of the record reader and the texts of its failures.
#include "remote-proto/json_fields.hpp"

#include <utility>

namespace dovra::remote_proto {
namespace {

using nlohmann::json;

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

}  // namespace

std::string invalid_type_text(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

FieldFailure read_json(const json& value, bool& out) {
  if (!value.is_boolean()) {
    return invalid_type_text(value, "a boolean");
  }
  out = value.get<bool>();
  return std::nullopt;
}

FieldFailure read_json(const json& value, double& out) {
  if (!value.is_number()) {
    return invalid_type_text(value, "f64");
  }
  out = value.get<double>();
  return std::nullopt;
}

FieldFailure read_json(const json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return "invalid value: integer `" + value.dump() + "`, expected i64";
    }
    out = static_cast<std::int64_t>(unsigned_value);
    return std::nullopt;
  }
  return invalid_type_text(value, "i64");
}

FieldFailure read_json(json& value, std::string& out) {
  if (!value.is_string()) {
    return invalid_type_text(value, "a string");
  }
  out = std::move(value.get_ref<std::string&>());
  return std::nullopt;
}

FieldFailure read_json(const json& value, std::string& out) {
  if (!value.is_string()) {
    return invalid_type_text(value, "a string");
  }
  out = value.get_ref<const std::string&>();
  return std::nullopt;
}

FieldFailure read_json(json& value, sync_proto::SecretString& out) {
  if (!value.is_string()) {
    return invalid_type_text(value, "a string");
  }
  out = sync_proto::SecretString(std::move(value.get_ref<std::string&>()));
  return std::nullopt;
}

FieldFailure read_json(const json& value, sync_proto::SecretString& out) {
  if (!value.is_string()) {
    return invalid_type_text(value, "a string");
  }
  out = sync_proto::SecretString(std::string(value.get_ref<const std::string&>()));
  return std::nullopt;
}

namespace {

// One reading for both kinds of value: from one the reader may take apart the texts are moved out, so a
// long list (an inbox reply's entries) is not held twice.
template <class Json>
FieldFailure read_strings(Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) {
    return invalid_type_text(value, "a sequence");
  }
  out.clear();
  out.reserve(value.size());
  for (Json& element : value) {
    if (auto failure = read_json(element, out.emplace_back())) {
      return failure;
    }
  }
  return std::nullopt;
}

}  // namespace

FieldFailure read_json(json& value, std::vector<std::string>& out) { return read_strings(value, out); }

FieldFailure read_json(const json& value, std::vector<std::string>& out) { return read_strings(value, out); }

// Only a number written without sign, fraction and exponent is read by the JSON reader as number_unsigned.
FieldFailure unsigned_failure(const json& value, std::uint64_t max, std::string_view type_name) {
  if (!value.is_number_unsigned()) {
    return invalid_type_text(value, type_name);
  }
  if (value.get<std::uint64_t>() > max) {
    return "invalid value: integer `" + value.dump() + "`, expected " + std::string(type_name);
  }
  return std::nullopt;
}

namespace json_fields_detail {

std::string length_text(std::size_t found, std::string_view type_name, std::size_t fields) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(type_name) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

}  // namespace json_fields_detail

}  // namespace dovra::remote_proto
