// The headless runner's protocol: one JSON object per line. Out: {"event": NAME, "payload": PAYLOAD} and
// the replies {"id": N, "ok": true, "value": ...} / {"id": N, "ok": false, "error": TEXT}; in:
// {"id": N, "cmd": NAME, "args": {...}}.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync-proto/result.hpp"

namespace dovra::headless {

// Writes whole lines to one stream, each flushed at once, from any thread.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}

  // `payload_json` is written as it is: it is already compact JSON.
  void event(std::string_view name, std::string_view payload_json);
  void success(const nlohmann::json& id, std::string_view value_json);
  void failure(const nlohmann::json& id, std::string_view error);

 private:
  void line(const std::string& text);

  std::mutex mutex_;
  std::FILE* out_;
};

struct Command {
  nlohmann::json id;  // echoed back as given; null when the line had none
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

// A line that is not a command object fails with a text for the reply; its id, when it could be read,
// is kept in `id_out` so the reply can name it.
Result<Command, std::string> read_command(std::string_view line, nlohmann::json& id_out);

}  // namespace dovra::headless
