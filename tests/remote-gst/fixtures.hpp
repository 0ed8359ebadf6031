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
#include <nlohmann/json.hpp>

#include "e2e/child_process.hpp"
#include "remote-gst/local_meeting_point.hpp"
#include "remote/peer.hpp"
#include "runtime/runtime.hpp"
#include "screen/encoder.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote::test {

using nlohmann::json;
using namespace std::chrono_literals;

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
