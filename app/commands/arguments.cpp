// The argument errors of every command, in one wording.
#include "app/commands/arguments.hpp"

namespace dovra::app::commands {

// Every refusal has one shape: key `text`, command `session_chat` and why `expected a string` give
// "invalid args `text` for command `session_chat`: expected a string".
std::string Arguments::refusal(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(why);
}

// The lookup shared by text and texts. A non-object `args` and an absent key give the same
// refusal. The pointer it returns points into args_, so it is valid only while the page's JSON
// lives.
Result<const nlohmann::json*, std::string> Arguments::member(std::string_view key) const {
  if (!args_.is_object()) return fail(refusal(key, "missing required key"));
  const auto found = args_.find(key);
  if (found == args_.end()) return fail(refusal(key, "missing required key"));
  return &*found;
}

Result<std::string, std::string> Arguments::text(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(refusal(key, "expected a string"));
  return (*value)->get<std::string>();
}

Result<std::vector<std::string>, std::string> Arguments::texts(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_array()) return fail(refusal(key, "expected a list of strings"));
  std::vector<std::string> out;
  // One non-string element refuses the whole list and nothing partial is returned; an empty array
  // gives an empty vector.
  for (const auto& item : **value) {
    if (!item.is_string()) return fail(refusal(key, "expected a list of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace dovra::app::commands
