// Reading a command's arguments by key. A missing argument or one of the wrong JSON type is refused
// before the command's body runs, with a text that names the key and the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync-proto/result.hpp"

namespace dovra::app::commands {

class Arguments {
 public:
  // `args` is what the page sent; anything but an object counts as having no arguments.
  Arguments(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  Result<std::string, std::string> text(std::string_view key) const;
  Result<std::vector<std::string>, std::string> texts(std::string_view key) const;

 private:
  Result<const nlohmann::json*, std::string> member(std::string_view key) const;
  std::string refusal(std::string_view key, std::string_view why) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace dovra::app::commands
