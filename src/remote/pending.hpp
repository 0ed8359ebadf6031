// PendingRequest: one offer waiting for the person's answer, with its sender's keys and arrival time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "remote-proto/bodies.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote {

struct PendingRequest {
  std::string name;
  remote_proto::Offer offer;
  sync_proto::Key32 sender_sign{};
  sync_proto::Key32 sender_seal{};
  std::chrono::steady_clock::time_point arrived;
};

// Whole seconds since the request arrived, fractions dropped; a reading before the arrival counts as 0.
std::int64_t request_age_seconds(const PendingRequest& request, std::chrono::steady_clock::time_point now);

}  // namespace dovra::remote
