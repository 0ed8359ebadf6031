// What the peer tests share: a local meeting point in the test process with a registered host and
// viewer, headless Chromium as the offering viewer (an independent WebRTC stack, driven as a child
// process), accept_offer run on the runtime with its result awaited from the test thread, and pictures
// to send.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/child_process.hpp"
#include "remote/peer.hpp"
#include "routes.hpp"
#include "runtime/runtime.hpp"
#include "screen/encoder.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::shared_ptr<MeetingPoint> registered_client(const std::string& base) {
  auto identity = sync_proto::generate_identity();
  EXPECT_TRUE(identity.ok());
  auto client = MeetingPoint::create(base, std::move(*identity));
  EXPECT_TRUE(client.ok()) << remote_error_text(client.error());
  std::array<std::uint8_t, 16> salt{};
  salt[0] = 1;
  auto registered = (*client)->register_device(salt);
  EXPECT_TRUE(registered.ok()) << remote_error_text(registered.error());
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

  std::shared_ptr<MeetingPoint> host;
  std::shared_ptr<MeetingPoint> viewer;

 private:
  meeting_point::Service service_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Headless Chromium making the offer, reporting events as JSON lines (tests/support/browser/offerer.mjs).
class BrowserViewer {
 public:
  explicit BrowserViewer(const json& options = json::object())
      : child_({"/usr/bin/node", {DOVRA_SOURCE_DIR "/tests/support/browser/offerer.mjs", options.dump()}, {}}) {}
  ~BrowserViewer() {
    (void)child_.write_line(R"({"cmd":"quit"})");
    (void)child_.wait_exit(e2e::after(10s));
  }

  bool started() const { return child_.ok(); }

  // The browser's offer. Chromium's start comes first: about 5 s of processor time across its processes,
  // which on a busy machine with other browsers starting has taken longer than 30 s. The wait ends with
  // the offer, so only a browser that never offers costs the whole limit.
  std::optional<json> offer() { return event("offer", 120s); }

  // The next event of this name, skipping others; nullopt at the deadline.
  std::optional<json> event(const std::string& name, std::chrono::milliseconds limit = 30s) {
    return event_where([&](const json& event) { return event.value("event", "") == name; }, limit);
  }

  std::optional<json> event_where(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    auto line = child_.out().next(
        [&](std::string_view text) {
          auto parsed = json::parse(text, nullptr, false);
          return parsed.is_object() && match(parsed);
        },
        e2e::after(limit));
    if (!line) return std::nullopt;
    return json::parse(line->text);
  }

  void command(const json& command) { ASSERT_TRUE(child_.write_line(command.dump())); }

  // Everything the browser reported and complained about, for a failure's message.
  std::string transcript() {
    std::string out;
    for (const auto& line : child_.out().lines()) out += line.text.substr(0, 200) + "\n";
    for (const auto& line : child_.err().lines()) out += line.text + "\n";
    return out;
  }

 private:
  e2e::ChildProcess child_;
};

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

// Pictures from the project's encoder: a moving bar on a grey field.
inline std::vector<std::vector<std::uint8_t>> encoded_pictures(int count) {
  constexpr std::uint32_t kWidth = 320;
  constexpr std::uint32_t kHeight = 240;
  auto encoder = screen::open_encoder(kWidth, kHeight, 30, 400'000);
  EXPECT_TRUE(encoder.ok());
  auto queue = screen::make_frame_queue();
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> nv12(kWidth * kHeight * 3 / 2, 128);
  for (int i = 0; i < count; ++i) {
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x)
        nv12[y * kWidth + x] = (x / 8 + static_cast<std::uint32_t>(i)) % 16 == 0 ? 235 : 60;
    auto encoded = screen::encode_frame(*encoder, nv12, static_cast<std::uint64_t>(i) * 33'333, i == 0, queue.sink);
    EXPECT_TRUE(encoded.ok());
    while (auto unit = queue.frames.try_recv()) out.push_back(std::move(*unit));
  }
  return out;
}

}  // namespace dovra::remote::test
