// The blocking HTTP/1.1 client under the meeting-point client (libcurl): one whole-call time limit, no
// redirects, error statuses handed back as replies, capped reply body and header block, proxies from the
// environment (never for this computer itself), and a pool of open connections that concurrent calls
// from several threads share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync-proto/result.hpp"

namespace dovra::remote {

struct HttpSettings {
  // Covers connecting, TLS, sending, waiting and reading the whole body; the inbox long poll asks the
  // meeting point to hold for 25 s, which fits inside.
  std::chrono::milliseconds call_limit{40'000};
  // Larger replies are no meeting-point reply; the cap bounds what one call can make us hold.
  std::size_t max_body = 10'485'760;
  std::size_t max_header_block = 65'536;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind {
    Transport,   // the call went out (or tried to) and failed: name, connection, TLS, time, size
    BadRequest,  // the request could not be formed; nothing was sent
  };
  Kind kind = Kind::Transport;
  std::string text;
};

// An absolute URL as libcurl reads it: the host it names is the one a call to the URL would reach.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // a numeric address in libcurl's normal form, IPv6 in brackets
  bool userinfo = false;  // a user name, password or login options before the host
  bool extras = false;    // an IPv6 zone, a query or a fragment
};
// libcurl's own text when it refuses the URL.
Result<UrlParts, std::string> read_url(const std::string& url);

// This computer under one of its usual names, written exactly so: "localhost", "127.0.0.1" or "[::1]".
bool is_loopback_host(std::string_view host);

class HttpAgent {
 public:
  explicit HttpAgent(HttpSettings settings = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends one request and reads the whole reply, whatever its status. `headers` are "name: value" lines.
  Result<HttpReply, HttpFailure> perform(std::string_view method, const std::string& url,
                                         const std::vector<std::string>& headers, std::string_view body);

 private:
  struct Pool;
  HttpSettings settings_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace dovra::remote
