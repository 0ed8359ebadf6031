// Signed JSON requests from the viewer to the meeting point.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync-proto/crypto.hpp"
#include "sync-proto/result.hpp"

namespace dovra::viewer {

class SignedHttp {
 public:
  // Fails with a text when the address is not one a meeting point may have.
  static Result<std::unique_ptr<SignedHttp>, std::string> open(std::string_view address,
                                                               const sync_proto::IdentityKeys& identity);
  virtual ~SignedHttp() = default;

  // A signed request with an optional compact JSON body. A 2xx reply gives its JSON value; any other
  // status "meeting point (STATUS): TEXT"; a transport failure "network: TEXT".
  virtual Result<nlohmann::json, std::string> call(std::string_view method, std::string_view path,
                                                   const nlohmann::json* body) = 0;
};

}  // namespace dovra::viewer
