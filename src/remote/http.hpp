// The blocking HTTP/1.1 client under the meeting-point client (libcurl): one whole-call time limit, no
// redirects unless asked for (then https only), error statuses handed back as replies, capped reply body
// and header block, proxies from the environment (never for this computer itself), and a pool of open
// connections that concurrent calls from several threads share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  // A PEM file of certificates to trust instead of the system's store; empty keeps the system's. Peer and
  // host verification stay on either way.
  std::string trusted_certificates{};
  // Redirects followed at most, each only to an https address; the time limit and body cap cover every
  // hop. None by default: a meeting point answers its calls itself, so its 3xx is handed back as the reply.
  int max_redirects = 0;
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

  // One piece of a streamed body and the length the server announced, if it announced one. Returning
  // false ends the transfer as a failure.
  using BodySink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> announced)>;
  // A GET whose body goes to `sink` piece by piece instead of being held. Only a status from 200 to 299
  // reaches the sink; any other status ends the call at once with that status and no piece given. The
  // settings' body cap and time limit apply to the whole stream.
  Result<std::uint16_t, HttpFailure> stream_get(const std::string& url, const std::vector<std::string>& headers,
                                                const BodySink& sink);

 private:
  Result<std::uint16_t, HttpFailure> call(std::string_view method, const std::string& url,
                                          const std::vector<std::string>& headers, std::string_view body,
                                          void* transfer);

  struct Pool;
  HttpSettings settings_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace dovra::remote
