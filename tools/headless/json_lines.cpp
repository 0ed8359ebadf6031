// Writing and reading the headless runner's JSON lines.
#include "json_lines.hpp"

namespace dovra::headless {
namespace {

std::string text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void LineWriter::line(const std::string& text_line) {
  std::lock_guard lock(mutex_);
  std::fputs(text_line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void LineWriter::event(std::string_view name, std::string_view payload_json) {
  line(R"({"event":)" + text(nlohmann::json(name)) + R"(,"payload":)" + std::string(payload_json) + "}");
}

void LineWriter::success(const nlohmann::json& id, std::string_view value_json) {
  line(R"({"id":)" + text(id) + R"(,"ok":true,"value":)" + std::string(value_json) + "}");
}

void LineWriter::failure(const nlohmann::json& id, std::string_view error) {
  line(R"({"id":)" + text(id) + R"(,"ok":false,"error":)" + text(nlohmann::json(error)) + "}");
}

Result<Command, std::string> read_command(std::string_view line, nlohmann::json& id_out) {
  id_out = nullptr;
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(std::string("a command is one JSON object per line"));
  Command command;
  if (const auto id = value.find("id"); id != value.end()) command.id = id_out = *id;
  const auto name = value.find("cmd");
  if (name == value.end() || !name->is_string()) return fail(std::string("the command has no \"cmd\" text"));
  command.name = name->get<std::string>();
  if (const auto args = value.find("args"); args != value.end()) {
    if (!args->is_object()) return fail(std::string("\"args\" must be an object"));
    command.args = *args;
  }
  return command;
}

}  // namespace dovra::headless
