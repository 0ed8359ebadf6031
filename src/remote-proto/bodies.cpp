// Reading the "offer" body and its unattended credentials; writing the "answer" and "refusal" bodies.
#include "remote-proto/bodies.hpp"

namespace dovra::remote_proto {
namespace {

using nlohmann::json;

Result<std::string, std::string> read_string(const json& value, const char* field) {
  if (!value.is_string()) {
    return fail(std::string("invalid type for `") + field + "`, expected a string");
  }
  return value.get<std::string>();
}

Result<std::string, std::string> required_string(const json& object, const char* field) {
  const auto found = object.find(field);
  if (found == object.end()) {
    return fail(std::string("missing field `") + field + "`");
  }
  return read_string(*found, field);
}

// An absent or null `unattended` means no credentials; anything else must read as credentials.
Result<std::optional<UnattendedAuth>, std::string> read_optional_auth(const json* value) {
  if (value == nullptr || value->is_null()) {
    return std::optional<UnattendedAuth>();
  }
  auto auth = read_unattended_auth(*value);
  if (!auth) {
    return fail(auth.error());
  }
  return std::optional<UnattendedAuth>(std::move(*auth));
}

}  // namespace

Result<UnattendedAuth, std::string> read_unattended_auth(const json& value) {
  UnattendedAuth auth;
  if (value.is_object()) {
    auto password = required_string(value, "password");
    if (!password) {
      return fail(password.error());
    }
    auth.password = sync_proto::SecretString(std::move(*password));
    if (const auto totp = value.find("totp"); totp != value.end()) {
      auto text = read_string(*totp, "totp");
      if (!text) {
        return fail(text.error());  // `auth` wipes the password it already holds
      }
      auth.totp = sync_proto::SecretString(std::move(*text));
    }
    return auth;
  }
  if (value.is_array() && (value.size() == 1 || value.size() == 2)) {
    auto password = read_string(value[0], "password");
    if (!password) {
      return fail(password.error());
    }
    auth.password = sync_proto::SecretString(std::move(*password));
    if (value.size() == 2) {
      auto totp = read_string(value[1], "totp");
      if (!totp) {
        return fail(totp.error());
      }
      auth.totp = sync_proto::SecretString(std::move(*totp));
    }
    return auth;
  }
  return fail(std::string("invalid type, expected struct UnattendedAuth"));
}

Result<Offer, std::string> read_offer(const json& body) {
  Offer offer;
  const json* unattended = nullptr;
  if (body.is_object()) {
    for (auto [field, target] : {std::pair{"session", &offer.session}, {"name", &offer.name}, {"sdp", &offer.sdp}}) {
      auto text = required_string(body, field);
      if (!text) {
        return fail(text.error());
      }
      *target = std::move(*text);
    }
    if (const auto found = body.find("unattended"); found != body.end()) {
      unattended = &*found;
    }
  } else if (body.is_array()) {
    if (body.size() < 3 || body.size() > 4) {
      return fail("invalid length " + std::to_string(body.size()) + ", expected struct Offer");
    }
    std::string* targets[] = {&offer.session, &offer.name, &offer.sdp};
    const char* fields[] = {"session", "name", "sdp"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto text = read_string(body[i], fields[i]);
      if (!text) {
        return fail(text.error());
      }
      *targets[i] = std::move(*text);
    }
    if (body.size() == 4) {
      unattended = &body[3];
    }
  } else {
    return fail(std::string("invalid type, expected struct Offer"));
  }
  auto auth = read_optional_auth(unattended);
  if (!auth) {
    return fail(auth.error());
  }
  offer.unattended = std::move(*auth);
  return offer;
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
