// The signalling side of a test viewer: check a computer's ID and session code at the meeting point, seal
// an "offer" to it and wait for its "answer" or "refusal".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sync-proto/result.hpp"

namespace dovra::viewer {

struct ConnectOptions {
  std::string server;  // the meeting point's address
  std::string id;      // as typed: blanks between the digit groups are allowed
  std::string code;
  std::string name = "Viewer";
  bool unattended = false;
  // How long to wait for the host's reply after the offer has gone out.
  std::chrono::seconds reply_wait{60};
  // Called once the offer has been sent; returns true to send the very same sealed envelope again, false
  // to go on waiting for the reply (a test's way to replay an envelope).
  std::function<bool()> send_again;
};

// Progress and the reply, one JSON line each: {"step": ...} lines while connecting, then
// {"kind": "answer" or "refusal", "body": ...}.
using Report = std::function<void(const nlohmann::json& line)>;

// The reply once it arrived; otherwise the text of what went wrong.
Result<nlohmann::json, std::string> connect(const ConnectOptions& options, const Report& report);

// An ID or code as typed, with the blanks between its groups taken out; nullopt unless exactly `digits`
// decimal digits remain.
std::optional<std::string> digits_only(std::string_view typed, std::size_t digits);

}  // namespace dovra::viewer
