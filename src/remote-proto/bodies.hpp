// The bodies of the meeting-point messages "offer", "answer" and "refusal".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sync-proto/result.hpp"
#include "sync-proto/secret.hpp"

namespace dovra::remote_proto {

// Credentials for unattended access. This host never uses them; both texts are wiped whenever released.
struct UnattendedAuth {
  sync_proto::SecretString password;
  sync_proto::SecretString totp;
};

struct Offer {
  std::string session;
  std::string name;
  std::string sdp;
  std::optional<UnattendedAuth> unattended;
};

struct AnswerBody {
  std::string session;
  std::string sdp;
  std::int64_t trusted_until = 0;
};

struct RefusalBody {
  std::string session;
  std::string reason;
  std::string code;
};

// The refusals this host sends, as (reason, code).
inline constexpr const char* kRefusalUnattendedReason = "this computer only accepts sessions that the person at it accepts";
inline constexpr const char* kRefusalUnattendedCode = "off";
inline constexpr const char* kRefusalDeclinedReason = "declined by the person at the computer";
inline constexpr const char* kRefusalBusyReason = "this computer is already in a session";
// With code "": the request gave way to newer ones while it waited, the person never saw it to the end.
inline constexpr const char* kRefusalCrowdedReason = "too many requests are waiting at this computer; try again";

// Reading errors are never shown: an offer that does not read is dropped.
Result<Offer, std::string> read_offer(const nlohmann::json& body);
Result<UnattendedAuth, std::string> read_unattended_auth(const nlohmann::json& value);
nlohmann::json write_answer_body(const AnswerBody& answer);
nlohmann::json write_refusal_body(const RefusalBody& refusal);
void wipe_unattended_auth(UnattendedAuth& auth);

}  // namespace dovra::remote_proto
