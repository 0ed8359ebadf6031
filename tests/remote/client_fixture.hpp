// A meeting-point client on a scripted server with a clock the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "remote/scripted_server.hpp"
#include "remote/signal.hpp"

namespace dovra::test {

inline sync_proto::IdentityKeys make_identity() {
  auto keys = sync_proto::generate_identity();
  if (!keys) throw std::runtime_error("no randomness for test keys");
  return std::move(*keys);
}

struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  remote::UnixClock function() const {
    return [now = now] { return now->load(); };
  }
  void set(std::int64_t value) const { *now = value; }
};

inline std::shared_ptr<remote::MeetingPoint> make_client(const std::string& address, const sync_proto::IdentityKeys& keys,
                                                        const TestClock& clock, remote::HttpSettings http = {},
                                                        std::size_t max_seen_nonces = remote::kMaxSeenNonces) {
  sync_proto::IdentityKeys copy = keys;
  auto client = remote::MeetingPoint::create(address, std::move(copy), {http, clock.function(), max_seen_nonces});
  if (!client) throw std::runtime_error(remote::remote_error_text(client.error()));
  return *client;
}

}  // namespace dovra::test
