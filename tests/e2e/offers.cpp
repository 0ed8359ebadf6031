// Fresh keys registered, offers sealed with the project's own sealing and posted to the meeting point.
#include "e2e/offers.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "remote-proto/envelope.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::e2e {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A fixed, minimal session description that every offer carries as is, so offers differ only by
// session, name and sealing.
constexpr const char* kSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

}  // namespace

// Both public keys are derived from the identity's secrets. sign_text is filled afterwards because
// it is the base64 of the signing key just computed, the form sealed_offer puts in "to".
Peer peer_of(const sync_proto::IdentityKeys& identity) {
  Peer peer{sync_proto::signing_public_key(identity.signing_seed()),
            sync_proto::sealing_public_key(identity.sealing_secret()), {}};
  peer.sign_text = sync_proto::base64_encode(peer.sign);
  return peer;
}

std::shared_ptr<remote::MeetingPoint> registered_client(const std::string& address) {
  auto identity = sync_proto::generate_identity();
  if (!identity) return nullptr;
  auto client = remote::MeetingPoint::create(address, std::move(*identity));
  if (!client) return nullptr;
  std::array<std::uint8_t, 16> salt{};
  // Each registration draws a fresh 16-byte salt. A failure to draw it or to register returns
  // null, like the failures above, so callers check for null once.
  if (!sync_proto::random_bytes(salt) || !(*client)->register_device(salt)) return nullptr;
  return *client;
}

std::optional<Peer> look_up(const std::string& address, const std::string& id) {
  // Each call registers a client of its own to send the lookup from.
  auto client = registered_client(address);
  if (!client) return std::nullopt;
  auto keys = client->request_json("GET", "/v1/rc/lookup?id=" + id, std::nullopt);
  if (!keys || !keys->is_object()) return std::nullopt;
  // The signing key's text is kept exactly as the meeting point sent it, so later sends address
  // the holder with that same string.
  const std::string sign_text = keys->value("sign_pk", "");
  auto sign = sync_proto::decode_key(sign_text);
  auto seal = sync_proto::decode_key(keys->value("seal_pk", ""));
  // An absent key field becomes an empty string through value(). Either key failing to decode
  // gives nullopt.
  if (!sign || !seal) return std::nullopt;
  return Peer{*sign, *seal, sign_text};
}

std::optional<ordered_json> sealed_offer(const remote::MeetingPoint& from, const Peer& to, const std::string& name,
                                         bool unattended, int serial) {
  // "flood-<serial>" gives each offer from one sender its own session. The sdp is a dumped
  // ordered_json, so "type" always comes before "sdp".
  json body{{"session", "flood-" + std::to_string(serial)},
            {"name", name},
            {"sdp", ordered_json{{"type", "offer"}, {"sdp", kSdp}}.dump()}};
  if (unattended) body["unattended"] = json{{"password", "flood"}};
  // Sealed to both of the holder's keys with the current Unix time. The sealed bytes travel
  // base64-encoded under "body".
  auto sealed = remote_proto::seal_message(from.identity(), to.sign, to.seal, "offer", body, remote::system_unix_seconds());
  if (!sealed) return std::nullopt;
  return ordered_json{{"to", to.sign_text}, {"body", sync_proto::base64_encode(*sealed)}};
}

std::uint16_t post_send(const remote::MeetingPoint& from, const ordered_json& send) {
  auto sent = from.request_json("POST", "/v1/rc/send", send);
  if (sent) return 200;
  // Only an error that the meeting point reported keeps its HTTP status. Every other error kind
  // becomes 0, which FloodCounts::count tallies under other.
  return sent.error().kind == remote::RemoteErrorKind::MeetingPoint ? sent.error().status : 0;
}

namespace {

// A client of a key made now and never registered; null when that failed.
std::shared_ptr<remote::MeetingPoint> throwaway_client(const std::string& address) {
  auto identity = sync_proto::generate_identity();
  if (!identity) return nullptr;
  auto client = remote::MeetingPoint::create(address, std::move(*identity));
  return client ? *client : nullptr;
}

}  // namespace

void flood_sender(const FloodSender& sender, int index, std::latch& ready, FloodCounts& counts) {
  // The client is built, and registered if needed, before the latch, so this setup does not eat
  // into the flood window.
  auto client = sender.fresh_keys ? throwaway_client(sender.address) : registered_client(sender.address);
  // Every sender arrives even when its client failed. Otherwise the latch, sized for all senders
  // plus the caller, would never open.
  ready.arrive_and_wait();
  if (!client) {
    counts.other.fetch_add(1);
    return;
  }
  // A refused envelope is kept, so its same sealed bytes are posted again at the next turn.
  std::optional<ordered_json> envelope;
  int serial = 0;
  auto turn = sender.start;
  // Because the loop is do-while, a flood of 0 s (end equal to start) still gives each sender
  // exactly one try.
  do {
    std::this_thread::sleep_until(turn);
    // The first envelope skips this because serial is 0 and the client made above is already
    // fresh.
    if (!envelope && sender.fresh_keys && serial > 0) client = throwaway_client(sender.address);
    if (!client) break;
    // Only a newly sealed envelope takes the next serial; a resend keeps its old session.
    if (!envelope) envelope = sealed_offer(*client, sender.to, "Flood " + std::to_string(index), sender.unattended, serial++);
    if (!envelope) break;
    const std::uint16_t status = post_send(*client, *envelope);
    counts.count(status);
    if (status == 200) envelope.reset();
    // A slow send shifts the schedule instead of bursting to catch up. For example, with a gap of
    // 25 ms and a send ending 70 ms after its turn, the next turn is 70 ms, not 25 ms.
    turn = std::max(turn + sender.gap, Clock::now());
  } while (turn < sender.end);
}

}  // namespace dovra::e2e
