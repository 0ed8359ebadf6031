// The meeting point on 127.0.0.1 inside the process, with a host and a viewer registered, and the host's
// accept_offer run on the runtime while the caller plays the viewer: what the peer tests and the transfer
// bench stand on. A failed set-up throws, so the header needs no test framework.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

#include "remote/peer.hpp"
#include "routes.hpp"
#include "runtime/runtime.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote::test {

using namespace std::chrono_literals;

inline std::shared_ptr<MeetingPoint> registered_client(const std::string& base) {
  auto identity = sync_proto::generate_identity();
  if (!identity.ok()) throw std::runtime_error("no identity could be made");
  auto client = MeetingPoint::create(base, std::move(*identity));
  if (!client.ok()) throw std::runtime_error(remote_error_text(client.error()));
  std::array<std::uint8_t, 16> salt{};
  salt[0] = 1;
  auto registered = (*client)->register_device(salt);
  if (!registered.ok()) throw std::runtime_error(remote_error_text(registered.error()));
  return *client;
}

// The meeting point on 127.0.0.1 with the host's and the viewer's clients registered.
class LocalMeetingPoint {
 public:
  LocalMeetingPoint() {
    meeting_point::install_routes(server_, service_);
    server_.set_logger([](const httplib::Request&, const httplib::Response&) {});
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    host = registered_client(base());
    viewer = registered_client(base());
  }
  ~LocalMeetingPoint() {
    // The clients' kept-alive connections would hold the server's stop for its keep-alive time.
    host.reset();
    viewer.reset();
    service_.registry.shut_down();
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request as the host's listener stores it, from the viewer's keys.
  PendingRequest request(std::string sdp) const {
    PendingRequest request;
    request.name = "Viewer";
    request.offer = {"session-7", "Viewer", std::move(sdp), std::nullopt};
    request.sender_sign = sync_proto::signing_public_key(viewer->identity().signing_seed());
    request.sender_seal = sync_proto::sealing_public_key(viewer->identity().sealing_secret());
    request.arrived = std::chrono::steady_clock::now();
    return request;
  }

  // The next "answer" or "refusal" in the viewer's inbox, waiting at most `seconds`.
  std::optional<remote_proto::OpenedMessage> reply(std::uint64_t seconds) const {
    auto messages = viewer->inbox(seconds);
    if (!messages) return std::nullopt;
    for (auto& message : *messages)
      if (message.kind == "answer" || message.kind == "refusal") return std::move(message);
    return std::nullopt;
  }

  // The host's answer or refusal, polling the way the viewer does until `limit` has passed: the meeting
  // point cuts a single wait to 30 s, shorter than an answer may take on a loaded machine.
  std::optional<remote_proto::OpenedMessage> reply_within(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (auto message = reply(static_cast<std::uint64_t>(std::min<std::int64_t>(left.count(), 25))))
        return message;
    }
  }

  std::shared_ptr<MeetingPoint> host;
  std::shared_ptr<MeetingPoint> viewer;

 private:
  meeting_point::Service service_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// How long a test waits for the host's answer before it counts the host as hung. The answer follows the
// stack's steps, gathering (at most the configuration's limit, 20 s by default) and one meeting-point call
// (at most 40 s), each of which a machine loaded far past its cores stretches; only a hang takes longer.
// With the browser's start (up to 120 s) and the accept's end (30 s) it stays inside CTest's 300 s.
inline constexpr std::chrono::seconds kAnswerLimit{90};

// A configuration that contacts no STUN server, binds every IPv4 interface (in the test namespace only
// loopback) and waits at most `limit` in each wait.
inline PeerConfig local_config(std::chrono::nanoseconds limit = 20s) { return {{}, {"0.0.0.0:0"}, limit}; }

using AcceptResult = Result<AcceptedOffer, RemoteError>;

inline runtime::Task<void> accept_into(runtime::Runtime& rt, PeerConfig config, std::shared_ptr<MeetingPoint> client,
                                       PendingRequest request, std::shared_ptr<std::promise<AcceptResult>> out) {
  out->set_value(co_await accept_offer(rt, std::move(config), std::move(client), std::move(request), 0));
}

// accept_offer running on the runtime; the test thread plays the viewer meanwhile.
inline std::future<AcceptResult> start_accept(runtime::Runtime& rt, PeerConfig config,
                                              std::shared_ptr<MeetingPoint> client, PendingRequest request) {
  auto promise = std::make_shared<std::promise<AcceptResult>>();
  auto future = promise->get_future();
  rt.spawn(accept_into(rt, std::move(config), std::move(client), std::move(request), promise));
  return future;
}

}  // namespace dovra::remote::test
