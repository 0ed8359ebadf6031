// The strict reader of one JSON text shared by every reader of outside messages: it keeps the top object's
// members in order (repeated keys included) so that callers can apply their own rules to them, and it
// refuses what a lenient parser would let through (trailing bytes, a byte-order mark, 1e400, deep nesting).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync-proto/result.hpp"

namespace dovra::remote_proto {

// The nesting our peers may use, the top value counted as level 1; it bounds the reader's memory per level.
inline constexpr std::size_t kMaxJsonDepth = 127;

struct JsonMember {
  std::string key;
  nlohmann::json value;
};

// The top value of a text. Values below the top are ordinary nlohmann::json values in which a repeated key
// keeps its last occurrence.
struct JsonTop {
  enum class Form { Object, Array, Scalar };
  Form form = Form::Scalar;
  std::vector<JsonMember> members;       // Object: every member in order, repeated keys kept
  std::vector<nlohmann::json> elements;  // Array: the elements in order
  nlohmann::json scalar;                 // Scalar: the value
};

// Reads exactly one JSON value. Fails with the reader's text on: an empty text or only white space,
// invalid JSON, invalid UTF-8 in a string, a number beyond the double range anywhere, nesting deeper than
// max_depth (also inside members a caller would skip), anything but JSON white space after the value, and a
// leading byte-order mark. Numbers keep nlohmann's kinds: number_unsigned for non-negative integers that
// fit 64 bits, number_integer for negative ones ("-0" included), number_float for everything else.
// What was read of a text that fails is wiped before it is released: it may have carried a secret.
Result<JsonTop, std::string> read_json_strict(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Overwrites with zeros every string value inside `value`, whole allocations included, and leaves them
// empty. Object keys stay: they name fields, they never carry secrets.
void wipe_json_strings(nlohmann::json& value);
void wipe_json_strings(JsonTop& top);

}  // namespace dovra::remote_proto
