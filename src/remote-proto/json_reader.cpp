// The strict JSON reader: nlohmann's SAX parser (iterative, so deep input cannot exhaust the stack) feeding
// a handler that builds the top value's members in order and counts the nesting itself.
#include "remote-proto/json_reader.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "sync-proto/secret.hpp"

namespace dovra::remote_proto {

namespace {

using nlohmann::json;

// nlohmann silently skips a byte-order mark at the start; our peers never send one, so it is refused.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// nlohmann's lexer takes a NUL byte for the end of the input and would ignore whatever follows it. A raw
// NUL is valid nowhere in JSON text (inside a string it must be escaped), so it is refused up front.
constexpr char kNul = '\0';

void wipe_string(std::string& text) {
  // Growing to the capacity does not reallocate and makes the spare bytes behind the text part of the
  // range that is zeroed.
  text.resize(text.capacity(), '\0');
  sync_proto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

// Receives the parser's events. `open_` holds the containers being filled, innermost last; nullptr stands
// for the top container, which lives in `top_` rather than in a json value. Pointers into vectors stay
// valid because a container only grows while it is the innermost one, when nothing points below it.
class StrictHandler {
 public:
  explicit StrictHandler(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return put(json(value)); }
  // Strings are moved out of the parser's buffer, so that a secret is not left behind in a second copy.
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t /*size*/) { return open(JsonTop::Form::Object, json::object()); }
  bool start_array(std::size_t /*size*/) { return open(JsonTop::Form::Array, json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    json* container = open_.back();
    if (container == nullptr) {
      top_.members.push_back({std::move(name), json()});
      slot_ = &top_.members.back().value;
    } else {
      // A repeated key lands on the same slot again, so its last occurrence wins.
      slot_ = &(*container)[std::move(name)];
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  JsonTop& top() { return top_; }

 private:
  bool put(json&& value) {
    place(std::move(value));
    return true;
  }

  json* place(json&& value) {
    if (open_.empty()) {
      top_.form = JsonTop::Form::Scalar;
      top_.scalar = std::move(value);
      return &top_.scalar;
    }
    json* container = open_.back();
    const bool in_object = container == nullptr ? top_.form == JsonTop::Form::Object : container->is_object();
    if (in_object) {
      *slot_ = std::move(value);
      return slot_;
    }
    if (container == nullptr) {
      top_.elements.push_back(std::move(value));
      return &top_.elements.back();
    }
    container->push_back(std::move(value));
    return &container->back();
  }

  bool open(JsonTop::Form form, json&& empty) {
    if (open_.size() >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    if (open_.empty()) {
      top_.form = form;
      open_.push_back(nullptr);
    } else {
      open_.push_back(place(std::move(empty)));
    }
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  JsonTop top_;
  std::vector<json*> open_;
  json* slot_ = nullptr;  // where the value after the last key goes
  std::string error_ = "invalid JSON";
};

}  // namespace

Result<JsonTop, std::string> read_json_strict(std::string_view text, std::size_t max_depth) {
  if (text.starts_with(kByteOrderMark)) {
    return fail(std::string("a byte-order mark before the value"));
  }
  if (text.find(kNul) != std::string_view::npos) {
    return fail(std::string("a NUL byte in the text"));
  }
  StrictHandler handler(max_depth);
  if (!json::sax_parse(text.begin(), text.end(), &handler)) {
    wipe_json_strings(handler.top());
    return fail(handler.error());
  }
  return std::move(handler.top());
}

void wipe_json_strings(nlohmann::json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (json& child : value) {
      wipe_json_strings(child);
    }
  }
}

void wipe_json_strings(JsonTop& top) {
  for (JsonMember& member : top.members) {
    wipe_json_strings(member.value);
  }
  for (json& element : top.elements) {
    wipe_json_strings(element);
  }
  wipe_json_strings(top.scalar);
}

}  // namespace dovra::remote_proto
