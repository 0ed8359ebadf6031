// Sealing and opening signed envelopes. The order of the checks in `open_message` is part of the protocol:
// the recipient is checked before the time, and the time before any signature work, so that each failure
// names the first thing that is wrong.
#include "remote-proto/envelope.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "remote-proto/json_fields.hpp"
#include "remote-proto/json_reader.hpp"
#include "remote-proto/labels.hpp"

namespace dovra::remote_proto {
namespace {

using nlohmann::json;
using sync_proto::base64_decode;
using sync_proto::base64_encode;


// |a - b| <= limit, exact over the whole signed 64-bit range.
bool within(std::int64_t a, std::int64_t b, std::uint64_t limit) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  const std::uint64_t distance = a >= b ? ua - ub : ub - ua;
  return distance <= limit;
}

// The body is any JSON value, kept whole for hashing and for the reader of its kind.
FieldFailure take_body(json& value, Inner& inner) {
  inner.body = std::move(value);
  return std::nullopt;
}

constexpr std::array kInnerFields = {
    json_field<&Inner::from_sign>("from_sign"),
    json_field<&Inner::from_seal>("from_seal"),
    json_field<&Inner::to_sign>("to_sign"),
    json_field<&Inner::kind>("kind"),
    JsonField<Inner>{"body", Presence::Required, &take_body},
    json_field<&Inner::ts>("ts"),
    json_field<&Inner::nonce>("nonce"),
    json_field<&Inner::sig>("sig"),
};

}  // namespace

std::optional<std::string> canonical_json(const json& value) {
  try {
    // std::map-backed objects already hold their members in ascending byte order of the keys, and the
    // strict handler refuses text that is not valid UTF-8 instead of writing it out altered.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string message_text(std::string_view kind, std::string_view from_sign, std::string_view from_seal,
                         std::string_view to_sign, std::int64_t ts, std::string_view nonce,
                         std::span<const std::uint8_t> body_bytes) {
  std::string text;
  for (std::string_view line : {kEnvelopeLabelLine1, kEnvelopeLabelLine2, kind, from_sign, from_seal, to_sign}) {
    text += line;
    text += '\n';
  }
  text += std::to_string(ts);
  text += '\n';
  text += nonce;
  text += '\n';
  text += sync_proto::hex_lower(sync_proto::sha256(body_bytes));
  return text;
}

Bytes message_label(std::span<const std::uint8_t, 32> signing_public_key) {
  return sync_proto::concat({sync_proto::as_bytes(kEnvelopeAdLabel), signing_public_key});
}

Result<std::string, ProtoError> write_inner(const Inner& inner) {
  // Members in their fixed order; every text goes through the same writer as the body.
  std::string out = "{";
  const auto member = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (out.size() > 1) {
      out += ',';
    }
    out += '"';
    out += key;
    out += "\":";
    out += value.value_or(std::string());
    return value.has_value();
  };
  const bool written = member("from_sign", canonical_json(inner.from_sign)) &&
                       member("from_seal", canonical_json(inner.from_seal)) &&
                       member("to_sign", canonical_json(inner.to_sign)) && member("kind", canonical_json(inner.kind)) &&
                       member("body", canonical_json(inner.body)) && member("ts", std::to_string(inner.ts)) &&
                       member("nonce", canonical_json(inner.nonce)) && member("sig", canonical_json(inner.sig));
  if (!written) {
    return fail(ProtoError::MalformedMessage);
  }
  out += '}';
  return out;
}

Result<Inner, ProtoError> read_inner(std::string_view plaintext) {
  auto top = read_json_strict(plaintext);
  if (!top) {
    return fail(ProtoError::MalformedMessage);
  }
  auto inner = read_record(*top, kInnerFields, "struct Inner");
  if (!inner) {
    return fail(ProtoError::MalformedMessage);
  }
  return std::move(*inner);
}

Result<Bytes, ProtoError> seal_message(const IdentityKeys& identity, std::span<const std::uint8_t, 32> to_sign,
                                       std::span<const std::uint8_t, 32> to_seal, std::string_view kind,
                                       const json& body, std::int64_t ts) {
  Inner inner;
  inner.from_sign = base64_encode(sync_proto::signing_public_key(identity.signing_seed()));
  inner.from_seal = base64_encode(sync_proto::sealing_public_key(identity.sealing_secret()));
  inner.to_sign = base64_encode(to_sign);
  inner.kind = std::string(kind);
  inner.ts = ts;

  std::array<std::uint8_t, 16> nonce{};
  if (!sync_proto::random_bytes(nonce)) {
    return fail(ProtoError::RandomnessUnavailable);
  }
  inner.nonce = base64_encode(nonce);

  const auto body_bytes = canonical_json(body);
  if (!body_bytes) {
    return fail(ProtoError::MalformedMessage);
  }
  const std::string text = message_text(inner.kind, inner.from_sign, inner.from_seal, inner.to_sign, ts, inner.nonce,
                                        sync_proto::as_bytes(*body_bytes));
  inner.sig = base64_encode(sync_proto::sign(identity.signing_seed(), sync_proto::as_bytes(text)));
  inner.body = body;

  const auto plaintext = write_inner(inner);
  if (!plaintext) {
    return fail(plaintext.error());
  }
  auto box = sync_proto::seal_box(to_seal, message_label(to_sign), sync_proto::as_bytes(*plaintext));
  if (!box) {
    return fail(from_sync_error(box.error()));
  }
  return std::move(*box);
}

Result<OpenedMessage, ProtoError> open_message(const IdentityKeys& identity, std::span<const std::uint8_t> box,
                                               std::int64_t now) {
  const Key32 own = sync_proto::signing_public_key(identity.signing_seed());
  auto plaintext = sync_proto::open_box(identity.sealing_secret(), message_label(own), box);
  if (!plaintext) {
    return fail(from_sync_error(plaintext.error()));
  }
  auto inner = read_inner(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!inner) {
    return fail(inner.error());
  }

  const auto to_sign = sync_proto::decode_key(inner->to_sign);
  if (!to_sign) {
    return fail(from_sync_error(to_sign.error()));
  }
  if (*to_sign != own) {
    return fail(ProtoError::NotForThisDevice);
  }
  if (!within(inner->ts, now, kMaxClockSkewSeconds)) {
    return fail(ProtoError::OutOfTimeWindow);
  }
  const auto from_sign = sync_proto::decode_key(inner->from_sign);
  if (!from_sign) {
    return fail(from_sync_error(from_sign.error()));
  }
  const auto from_seal = sync_proto::decode_key(inner->from_seal);
  if (!from_seal) {
    return fail(from_sync_error(from_seal.error()));
  }
  const auto body_bytes = canonical_json(inner->body);
  if (!body_bytes) {
    return fail(ProtoError::MalformedMessage);
  }
  const auto signature = base64_decode(inner->sig);
  if (!signature) {
    return fail(ProtoError::MalformedKeyOrSignature);
  }
  if (signature->size() != 64) {
    return fail(ProtoError::MalformedMessage);
  }
  const std::string text = message_text(inner->kind, inner->from_sign, inner->from_seal, inner->to_sign, inner->ts,
                                        inner->nonce, sync_proto::as_bytes(*body_bytes));
  const auto verified =
      sync_proto::verify(*from_sign, sync_proto::as_bytes(text), std::span<const std::uint8_t, 64>(signature->data(), 64));
  if (!verified) {
    return fail(from_sync_error(verified.error()));
  }
  return OpenedMessage{std::move(inner->kind), std::move(inner->nonce), std::move(inner->body), *from_sign, *from_seal,
                       inner->ts};
}

}  // namespace dovra::remote_proto
