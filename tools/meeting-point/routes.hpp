// The meeting point's HTTP API: the five endpoints the host calls and the three a viewer needs besides
// them, each behind the signed-request check, with one log line per request and {"error": ...} replies.
#pragma once

#include <cstdint>
#include <functional>

#include "auth.hpp"
#include "registry.hpp"

namespace httplib {
class Server;
}

namespace dovra::meeting_point {

// Requests are small JSON objects; the largest is a send of one sealed message.
inline constexpr std::size_t kMaxRequestBytes = kMaxMessageText + 4096;

// The system clock in whole Unix seconds, 0 before 1970.
std::int64_t unix_now();

struct Service {
  Registry registry;
  NonceCache nonces;
  // Replaced in tests.
  std::function<std::int64_t()> clock = unix_now;
};

// Installs the endpoints, the error replies and the request log on `server`. `service` must outlive it.
void install_routes(httplib::Server& server, Service& service);

}  // namespace dovra::meeting_point
