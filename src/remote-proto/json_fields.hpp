// The one reader of records in outside JSON. A record describes its fields (name, whether it may be
// absent, how its value reads) and the reader walks an object's members or an array's elements against
// that description: members in any order, unknown ones skipped whatever they hold, a known one twice
// refused; array elements in field order, a missing tail taking its defaults, no element beyond the last
// field. Every failure is one text in one pattern ("missing field `x`", "duplicate field `x`", "invalid
// type: integer `5`, expected a string", "invalid length 2, expected struct X with 4 elements").
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote-proto/json_reader.hpp"
#include "sync-proto/result.hpp"
#include "sync-proto/secret.hpp"

namespace dovra::remote_proto {

// What went wrong with one value; none when it read.
using FieldFailure = std::optional<std::string>;

enum class Presence : std::uint8_t {
  Required,        // absent fails
  Optional,        // absent keeps the value the record was made with; null is read like any value
  OptionalOrNull,  // absent or null keep it
};

// One field of a record. `Json` is nlohmann::json where the reader may take values apart (strings are
// moved out, so a secret exists once) and const nlohmann::json for values that must stay whole.
template <class Record, class Json = nlohmann::json>
struct JsonField {
  std::string_view name;
  Presence presence = Presence::Required;
  FieldFailure (*read)(Json& value, Record& out) = nullptr;
};

// ---- How one value reads, by the type it is read into ----------------------------------------------------

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

FieldFailure read_json(const nlohmann::json& value, bool& out);
// Any JSON number, integers to the nearest double.
FieldFailure read_json(const nlohmann::json& value, double& out);
// A number written without fraction or exponent within the signed 64-bit range.
FieldFailure read_json(const nlohmann::json& value, std::int64_t& out);
FieldFailure read_json(nlohmann::json& value, std::string& out);  // moves the text out
FieldFailure read_json(const nlohmann::json& value, std::string& out);
FieldFailure read_json(nlohmann::json& value, sync_proto::SecretString& out);  // moves the text out
FieldFailure read_json(const nlohmann::json& value, sync_proto::SecretString& out);
FieldFailure read_json(nlohmann::json& value, std::vector<std::string>& out);  // moves the texts out
FieldFailure read_json(const nlohmann::json& value, std::vector<std::string>& out);

// The unsigned types as the writer writes them: no sign, fraction or exponent even when the value would
// be whole ("-0", "1.0", "1e2" fail), and within the type's range.
FieldFailure unsigned_failure(const nlohmann::json& value, std::uint64_t max, std::string_view type_name);
template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
FieldFailure read_json(const nlohmann::json& value, T& out) {
  constexpr std::string_view kNames[] = {"u8", "u16", "u32", "u64"};
  constexpr std::string_view name = kNames[sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3];
  if (auto failure = unsigned_failure(value, std::numeric_limits<T>::max(), name)) {
    return failure;
  }
  out = static_cast<T>(value.get<std::uint64_t>());
  return std::nullopt;
}

namespace json_fields_detail {

template <class>
struct MemberOf;
template <class Class, class T>
struct MemberOf<T Class::*> {
  using Record = Class;
};

template <auto Member, class Json>
FieldFailure read_member(Json& value, typename MemberOf<decltype(Member)>::Record& out) {
  return read_json(value, out.*Member);
}

std::string length_text(std::size_t found, std::string_view type_name, std::size_t fields);

inline std::string_view key_of(const JsonMember& member) { return member.key; }
inline nlohmann::json& value_of(JsonMember& member) { return member.value; }
template <class Item>
std::string_view key_of(const Item& item) {
  return item.key();
}
template <class Item>
auto& value_of(Item& item) {
  return item.value();
}

template <class Record, class Json, std::size_t N, class Members>
Result<Record, std::string> read_members(Members&& members, const std::array<JsonField<Record, Json>, N>& fields) {
  Record out{};
  std::array<bool, N> seen{};
  for (auto&& member : members) {
    const std::string_view key = key_of(member);
    std::size_t i = 0;
    while (i < N && fields[i].name != key) {
      ++i;
    }
    if (i == N) {
      continue;
    }
    if (seen[i]) {
      return fail("duplicate field `" + std::string(key) + "`");
    }
    seen[i] = true;
    Json& value = value_of(member);
    if (fields[i].presence == Presence::OptionalOrNull && value.is_null()) {
      continue;
    }
    if (auto failure = fields[i].read(value, out)) {
      return fail(std::move(*failure));
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].presence == Presence::Required && !seen[i]) {
      return fail("missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return out;
}

template <class Record, class Json, std::size_t N>
Result<Record, std::string> read_elements(std::span<Json> elements, const std::array<JsonField<Record, Json>, N>& fields,
                                          std::string_view type_name) {
  Record out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= elements.size()) {
      if (fields[i].presence != Presence::Required) {
        continue;
      }
      return fail(length_text(i, type_name, N));
    }
    if (fields[i].presence == Presence::OptionalOrNull && elements[i].is_null()) {
      continue;
    }
    if (auto failure = fields[i].read(elements[i], out)) {
      return fail(std::move(*failure));
    }
  }
  if (elements.size() > N) {
    return fail(length_text(elements.size(), type_name, N));
  }
  return out;
}

}  // namespace json_fields_detail

// A field read with read_json into a data member: json_field<&Offer::sdp>("sdp").
template <auto Member, class Json = nlohmann::json>
constexpr auto json_field(std::string_view name, Presence presence = Presence::Required) {
  using Record = typename json_fields_detail::MemberOf<decltype(Member)>::Record;
  return JsonField<Record, Json>{name, presence, &json_fields_detail::read_member<Member, Json>};
}

// ---- Reading a record -------------------------------------------------------------------------------------

// The record at the top of a text read by read_json_strict. Array elements before `first_element` are not
// fields (a tag, for instance), and there must be that many. A scalar fails with "invalid type: ..., expected {type_name}".
template <class Record, std::size_t N>
Result<Record, std::string> read_record(JsonTop& top, const std::array<JsonField<Record>, N>& fields,
                                        std::string_view type_name, std::size_t first_element = 0) {
  switch (top.form) {
    case JsonTop::Form::Object:
      return json_fields_detail::read_members(top.members, fields);
    case JsonTop::Form::Array:
      return json_fields_detail::read_elements(std::span(top.elements).subspan(std::min(first_element, top.elements.size())), fields, type_name);
    case JsonTop::Form::Scalar:
      break;
  }
  return fail(invalid_type_text(top.scalar, type_name));
}

// A record inside a value read before, where a repeated key already kept its last occurrence.
template <class Record, std::size_t N>
Result<Record, std::string> read_record(const nlohmann::json& value,
                                        const std::array<JsonField<Record, const nlohmann::json>, N>& fields,
                                        std::string_view type_name) {
  if (value.is_object()) {
    return json_fields_detail::read_members(value.items(), fields);
  }
  if (value.is_array()) {
    return json_fields_detail::read_elements(std::span(value.get_ref<const nlohmann::json::array_t&>()), fields,
                                             type_name);
  }
  return fail(invalid_type_text(value, type_name));
}

}  // namespace dovra::remote_proto
