// Sealing and opening signed envelopes. The order of the checks in `open_message` is part of the protocol:
// the recipient is checked before the time, and the time before any signature work, so that each failure
// names the first thing that is wrong.
#include "remote-proto/envelope.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "remote-proto/json_fields.hpp"
#include "remote-proto/json_reader.hpp"
#include "remote-proto/labels.hpp"
#include "remote-proto/text.hpp"
#include "sync-proto/secret.hpp"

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

// The envelope as the record reader fills it. A field after the body may still fail, and the reader then
// drops the half-read record; its body, which may carry an unattended password, is wiped on the way out.
struct InnerRecord {
  InnerRecord() = default;
  InnerRecord(const InnerRecord&) = delete;
  InnerRecord& operator=(const InnerRecord&) = delete;
  InnerRecord(InnerRecord&&) noexcept = default;
  InnerRecord& operator=(InnerRecord&&) noexcept = default;
  ~InnerRecord() { wipe_json_strings(inner.body); }

  Inner inner;
};

template <auto Member>
FieldFailure read_inner_member(json& value, InnerRecord& out) {
  return read_json(value, out.inner.*Member);
}

// The body is any JSON value, kept whole for hashing and for the reader of its kind. Moved out of the read
// text, so that it exists once.
FieldFailure take_body(json& value, InnerRecord& out) {
  out.inner.body = std::move(value);
  return std::nullopt;
}

constexpr std::array kInnerFields = {
    JsonField<InnerRecord>{"from_sign", Presence::Required, &read_inner_member<&Inner::from_sign>},
    JsonField<InnerRecord>{"from_seal", Presence::Required, &read_inner_member<&Inner::from_seal>},
    JsonField<InnerRecord>{"to_sign", Presence::Required, &read_inner_member<&Inner::to_sign>},
    JsonField<InnerRecord>{"kind", Presence::Required, &read_inner_member<&Inner::kind>},
    JsonField<InnerRecord>{"body", Presence::Required, &take_body},
    JsonField<InnerRecord>{"ts", Presence::Required, &read_inner_member<&Inner::ts>},
    JsonField<InnerRecord>{"nonce", Presence::Required, &read_inner_member<&Inner::nonce>},
    JsonField<InnerRecord>{"sig", Presence::Required, &read_inner_member<&Inner::sig>},
};

// Text that may carry a secret, written piece by piece: an allocation it outgrows is wiped before it is
// given back, so that no piece of the text stays behind in freed memory.
void append_wiped(std::string& out, std::string_view piece) {
  if (out.size() + piece.size() > out.capacity()) {
    std::string grown;
    grown.reserve(std::max(out.size() + piece.size(), 2 * out.capacity()));
    grown.append(out);
    sync_proto::wipe(out);
    out.swap(grown);
  }
  out.append(piece);
}

// The escape of a byte that a JSON string cannot hold as it is, empty for the others: \" and \\, the five
// short escapes of control characters, and \u00xx in lower case for the other control characters.
// Everything else, U+007F and all beyond ASCII included, is written as its UTF-8 bytes. A signature covers
// these bytes, so the peer's writer must make the same ones: they are what nlohmann's dump writes too.
std::string_view escape_of(unsigned char c, std::array<char, 6>& room) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c >= 0x20) return {};
  constexpr std::string_view kHex = "0123456789abcdef";
  room = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  return std::string_view(room.data(), room.size());
}

// A string in the canonical form, written straight onto `out` a run of plain bytes at a time; false when
// the text is not valid UTF-8, which JSON cannot carry.
bool write_string(std::string_view text, std::string& out) {
  append_wiped(out, "\"");
  std::array<char, 6> room{};
  std::size_t plain = 0;  // where the bytes not yet written begin
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view escape = escape_of(static_cast<unsigned char>(text[at]), room);
    if (!escape.empty()) {
      append_wiped(out, text.substr(plain, at - plain));
      append_wiped(out, escape);
      plain = ++at;
      continue;
    }
    const Utf8Step step = decode_utf8(text, at);
    if (!step.code_point) return false;
    at += step.length;
  }
  append_wiped(out, text.substr(plain));
  append_wiped(out, "\"");
  return true;
}

template <class Integer>
void write_integer(Integer value, std::string& out) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  append_wiped(out, std::string_view(digits.data(), static_cast<std::size_t>(written.ptr - digits.data())));
}

}  // namespace

std::string shortest_number(double value) {
  // Both zeros are written "0": "-0" would read back as the integer 0 and be written "0" by the reader,
  // and the two compare equal as doubles.
  if (value == 0) return "0";
  // The fewest significant digits that read back to the same double, as d.ddde[+-]xx.
  std::array<char, 40> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(1, text.front());
  if (e > 1) digits += text.substr(2, e - 2);
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  (void)std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The same digits in both layouts; the shorter wins and plain decimal wins a tie. The exponent carries
  // no plus sign and no leading zeros, which printf's form and nlohmann's writer both add.
  const auto count = static_cast<int>(digits.size());
  const int before_point = exponent + 1;
  std::string plain;
  if (before_point >= count) {
    plain = digits + std::string(static_cast<std::size_t>(before_point - count), '0');
  } else if (before_point > 0) {
    plain = digits.substr(0, static_cast<std::size_t>(before_point)) + "." +
            digits.substr(static_cast<std::size_t>(before_point));
  } else {
    plain = "0.";
    plain.append(static_cast<std::size_t>(-before_point), '0');
    plain += digits;
  }
  // Appended piece by piece, never as `"." + text`: GCC 12 at -O3 takes operator+ of a literal and a
  // temporary for an overlapping copy (-Wrestrict, a known false alarm), which stops the release build.
  std::string scientific = digits.substr(0, 1);
  if (count > 1) {
    scientific += '.';
    scientific.append(digits, 1);
  }
  scientific += 'e';
  scientific += std::to_string(exponent);
  return sign + (plain.size() <= scientific.size() ? plain : scientific);
}

namespace {

// Writes the value onto `out`; false when it holds a number or a text JSON cannot carry, or a value that
// no JSON text makes (binary, discarded).
bool write_canonical(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      // std::map-backed objects already hold their members in ascending byte order of the keys.
      append_wiped(out, "{");
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) append_wiped(out, ",");
        first = false;
        if (!write_string(key, out)) return false;
        append_wiped(out, ":");
        if (!write_canonical(member, out)) return false;
      }
      append_wiped(out, "}");
      return true;
    }
    case json::value_t::array: {
      append_wiped(out, "[");
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) append_wiped(out, ",");
        if (!write_canonical(value[i], out)) return false;
      }
      append_wiped(out, "]");
      return true;
    }
    case json::value_t::string:
      return write_string(value.get_ref<const json::string_t&>(), out);
    case json::value_t::boolean:
      append_wiped(out, value.get<bool>() ? "true" : "false");
      return true;
    case json::value_t::null:
      append_wiped(out, "null");
      return true;
    case json::value_t::number_integer:
      write_integer(value.get<json::number_integer_t>(), out);
      return true;
    case json::value_t::number_unsigned:
      write_integer(value.get<json::number_unsigned_t>(), out);
      return true;
    case json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return false;
      append_wiped(out, shortest_number(number));
      return true;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      return false;
  }
  return false;
}

// The same onto the end of `out`; when the value cannot be written, all of `out`, which may hold part of
// a secret by then, is wiped and false returned.
bool append_canonical(const json& value, std::string& out) {
  if (write_canonical(value, out)) return true;
  sync_proto::wipe(out);
  return false;
}

}  // namespace

std::optional<std::string> canonical_json(const json& value) {
  std::string out;
  if (!append_canonical(value, out)) return std::nullopt;
  return out;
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
  // Members in their fixed order, written straight onto the text; every value goes through the same
  // writer as the body.
  std::string out;
  const auto member = [&out](std::string_view key, const json& value) {
    append_wiped(out, out.empty() ? "{\"" : ",\"");
    append_wiped(out, key);
    append_wiped(out, "\":");
    return append_canonical(value, out);
  };
  const bool written = member("from_sign", inner.from_sign) && member("from_seal", inner.from_seal) &&
                       member("to_sign", inner.to_sign) && member("kind", inner.kind) && member("body", inner.body) &&
                       member("ts", inner.ts) && member("nonce", inner.nonce) && member("sig", inner.sig);
  if (!written) {
    return fail(ProtoError::MalformedMessage);
  }
  append_wiped(out, "}");
  return out;
}

Result<Inner, ProtoError> read_inner(std::string_view plaintext) {
  auto top = read_json_strict(plaintext);
  if (!top) {
    return fail(ProtoError::MalformedMessage);
  }
  auto record = read_record(*top, kInnerFields, "struct Inner");
  wipe_json_strings(*top);
  if (!record) {
    return fail(ProtoError::MalformedMessage);
  }
  return std::move(record->inner);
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

  auto body_bytes = canonical_json(body);
  if (!body_bytes) {
    return fail(ProtoError::MalformedMessage);
  }
  const std::string text = message_text(inner.kind, inner.from_sign, inner.from_seal, inner.to_sign, ts, inner.nonce,
                                        sync_proto::as_bytes(*body_bytes));
  sync_proto::wipe(*body_bytes);
  inner.sig = base64_encode(sync_proto::sign(identity.signing_seed(), sync_proto::as_bytes(text)));

  // The body, the copy in the envelope and the text sealed may all carry a password.
  inner.body = body;
  auto plaintext = write_inner(inner);
  wipe_json_strings(inner.body);
  if (!plaintext) {
    return fail(plaintext.error());
  }
  auto box = sync_proto::seal_box(to_seal, message_label(to_sign), sync_proto::as_bytes(*plaintext));
  sync_proto::wipe(*plaintext);
  if (!box) {
    return fail(from_sync_error(box.error()));
  }
  return std::move(*box);
}

namespace {

// Steps after reading: recipient, time, keys, signature. The canonical body written for the digest is
// wiped here, as the body it copies may carry an unattended password.
Result<OpenedMessage, ProtoError> check_inner(const Key32& own, Inner& inner, std::int64_t now) {
  const auto to_sign = sync_proto::decode_key(inner.to_sign);
  if (!to_sign) {
    return fail(from_sync_error(to_sign.error()));
  }
  if (*to_sign != own) {
    return fail(ProtoError::NotForThisDevice);
  }
  if (!within(inner.ts, now, kMaxClockSkewSeconds)) {
    return fail(ProtoError::OutOfTimeWindow);
  }
  const auto from_sign = sync_proto::decode_key(inner.from_sign);
  if (!from_sign) {
    return fail(from_sync_error(from_sign.error()));
  }
  const auto from_seal = sync_proto::decode_key(inner.from_seal);
  if (!from_seal) {
    return fail(from_sync_error(from_seal.error()));
  }
  auto body_bytes = canonical_json(inner.body);
  if (!body_bytes) {
    return fail(ProtoError::MalformedMessage);
  }
  const std::string text = message_text(inner.kind, inner.from_sign, inner.from_seal, inner.to_sign, inner.ts,
                                        inner.nonce, sync_proto::as_bytes(*body_bytes));
  sync_proto::wipe(*body_bytes);
  const auto signature = base64_decode(inner.sig);
  if (!signature) {
    return fail(ProtoError::MalformedKeyOrSignature);
  }
  if (signature->size() != 64) {
    return fail(ProtoError::MalformedMessage);
  }
  const auto verified =
      sync_proto::verify(*from_sign, sync_proto::as_bytes(text), std::span<const std::uint8_t, 64>(signature->data(), 64));
  if (!verified) {
    return fail(from_sync_error(verified.error()));
  }
  return OpenedMessage{std::move(inner.kind), std::move(inner.nonce), std::move(inner.body), *from_sign, *from_seal,
                       inner.ts};
}

}  // namespace

Result<OpenedMessage, ProtoError> open_message(const IdentityKeys& identity, std::span<const std::uint8_t> box,
                                               std::int64_t now) {
  const Key32 own = sync_proto::signing_public_key(identity.signing_seed());
  auto plaintext = sync_proto::open_box(identity.sealing_secret(), message_label(own), box);
  if (!plaintext) {
    return fail(from_sync_error(plaintext.error()));
  }
  auto inner = read_inner(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  // The decrypted text and, unless it is handed over, the body read from it may hold a password.
  sync_proto::wipe(*plaintext);
  if (!inner) {
    return fail(inner.error());
  }
  auto opened = check_inner(own, *inner, now);
  if (!opened) {
    wipe_json_strings(inner->body);
  }
  return opened;
}

}  // namespace dovra::remote_proto
