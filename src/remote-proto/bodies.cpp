// Reading the "offer" body and its unattended credentials, both described to the record reader; writing
// the "answer" and "refusal" bodies.
#include "remote-proto/bodies.hpp"

#include <array>

#include "remote-proto/json_fields.hpp"

namespace dovra::remote_proto {
namespace {

using nlohmann::json;

// The body stays whole inside its envelope, so every text is copied out of it.
template <auto Member>
constexpr auto body_field(std::string_view name, Presence presence = Presence::Required) {
  return json_field<Member, const json>(name, presence);
}

constexpr std::array kUnattendedFields = {
    body_field<&UnattendedAuth::password>("password"),
    body_field<&UnattendedAuth::totp>("totp", Presence::Optional),
};

// Any value but null must read as credentials; a failure is the offer's.
FieldFailure read_credentials(const json& value, Offer& offer) {
  auto auth = read_unattended_auth(value);
  if (!auth) {
    return auth.error();
  }
  offer.unattended = std::move(*auth);
  return std::nullopt;
}

constexpr std::array kOfferFields = {
    body_field<&Offer::session>("session"),
    body_field<&Offer::name>("name"),
    body_field<&Offer::sdp>("sdp"),
    JsonField<Offer, const json>{"unattended", Presence::OptionalOrNull, &read_credentials},
};

}  // namespace

Result<UnattendedAuth, std::string> read_unattended_auth(const json& value) {
  // A password read before a later failure is wiped with the half-read record.
  return read_record(value, kUnattendedFields, "struct UnattendedAuth");
}

Result<Offer, std::string> read_offer(const json& body) {
  return read_record(body, kOfferFields, "struct Offer");
}

json write_answer_body(const AnswerBody& answer) {
  return json{{"session", answer.session}, {"sdp", answer.sdp}, {"trusted_until", answer.trusted_until}};
}

json write_refusal_body(const RefusalBody& refusal) {
  return json{{"session", refusal.session}, {"reason", refusal.reason}, {"code", refusal.code}};
}

void wipe_unattended_auth(UnattendedAuth& auth) {
  auth.password.wipe();
  auth.totp.wipe();
}

}  // namespace dovra::remote_proto
