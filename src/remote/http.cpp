// libcurl behind HttpAgent. Connections are pooled by keeping finished easy handles (each keeps its own
// live connection) for the next call: libcurl does not support sharing one connection cache between
// concurrent threads, while DNS answers and TLS sessions are shared through a share handle with locks.
#include "remote/http.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <optional>

namespace dovra::remote {
namespace {

// Idle connections kept for the next call. A client talks to one meeting point, so the limit per host is
// the limit in all; 3 covers a long poll beside an answer and a heartbeat.
constexpr std::size_t kIdleConnections = 3;
// An idle connection older than this is not reused: servers and proxies drop quiet ones.
constexpr long kIdleSeconds = 15;

bool curl_ready() {
  // libcurl's own process-wide set-up, done once before the first handle.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  const HttpSettings* settings;
  std::string body;
  std::size_t header_bytes = 0;
  bool body_too_large = false;
  bool headers_too_large = false;
  // A streamed call: the body goes here instead of into `body`.
  const HttpAgent::BodySink* sink = nullptr;
  CURL* handle = nullptr;
  std::uint64_t streamed = 0;
  bool sink_stopped = false;
};

std::optional<std::uint64_t> announced_length(CURL* handle) {
  curl_off_t length = -1;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
}

std::size_t stream_body(Transfer& transfer, char* data, std::size_t bytes) {
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return 0;  // the caller reports the status; no piece of an error page
  if (transfer.streamed + bytes > transfer.settings->max_body) {
    transfer.body_too_large = true;
    return 0;
  }
  transfer.streamed += bytes;
  if (!(*transfer.sink)(std::string_view(data, bytes), announced_length(transfer.handle))) {
    transfer.sink_stopped = true;
    return 0;
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->sink != nullptr) return stream_body(*transfer, data, bytes);
  if (transfer->body.size() + bytes > transfer->settings->max_body) {
    transfer->body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  // A body of announced length is allocated once, at that length: grown piece by piece it would be copied
  // at every doubling and end with up to twice its size allocated. libcurl refused a larger announcement.
  const auto announced = transfer->body.empty() ? announced_length(transfer->handle) : std::nullopt;
  if (announced && *announced <= transfer->settings->max_body) transfer->body.reserve(static_cast<std::size_t>(*announced));
  transfer->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer->header_bytes += bytes;
  if (transfer->header_bytes > transfer->settings->max_header_block) {
    transfer->headers_too_large = true;
    return 0;
  }
  return bytes;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

struct UrlHandle {
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(url); }
  bool has(CURLUPart part) const {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return false;
    curl_free(value);
    return true;
  }
  std::string get(CURLUPart part) const {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
  CURLU* url = curl_url();
};

}  // namespace

// The path is read as it is: it was signed byte for byte.
Result<UrlParts, std::string> read_url(const std::string& url) {
  UrlHandle handle;
  if (handle.url == nullptr) return fail(std::string("cannot read a URL"));
  const CURLUcode parsed = curl_url_set(handle.url, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (parsed != CURLUE_OK) return fail(std::string(curl_url_strerror(parsed)));
  UrlParts parts;
  parts.scheme = handle.get(CURLUPART_SCHEME);
  parts.host = handle.get(CURLUPART_HOST);
  parts.userinfo = handle.has(CURLUPART_USER) || handle.has(CURLUPART_PASSWORD) || handle.has(CURLUPART_OPTIONS);
  parts.extras = handle.has(CURLUPART_ZONEID) || handle.has(CURLUPART_QUERY) || handle.has(CURLUPART_FRAGMENT);
  return parts;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

struct HttpAgent::Pool {
  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % kLockCount].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % kLockCount].unlock();
  }

  CURL* take() {
    {
      std::lock_guard guard(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    {
      std::lock_guard guard(mutex);
      if (idle.size() < kIdleConnections) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  static constexpr std::size_t kLockCount = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLockCount> locks;
  CURLSH* share = nullptr;
  std::mutex mutex;
  std::vector<CURL*> idle;
};

HttpAgent::HttpAgent(HttpSettings settings) : settings_(settings) {
  (void)curl_ready();
  pool_ = std::make_unique<Pool>();
}

HttpAgent::~HttpAgent() = default;

namespace {

struct Call {
  std::string_view method;
  const std::string* url;
  bool loopback;
  curl_slist* headers;
  std::string_view body;
  Transfer* transfer;
  char* error_text;
};

void configure(CURL* handle, CURLSH* share, const HttpSettings& settings, const Call& call, const std::string& method) {
  curl_easy_setopt(handle, CURLOPT_URL, call.url->c_str());
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  // A proxy's "this computer" is another one, and plain HTTP through it would leave this machine.
  if (call.loopback) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SHARE, share);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.call_limit.count()));
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_body));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, call.headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, call.transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, call.transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, call.error_text);
  if (settings.max_redirects > 0) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
    // Whatever the first address was, a hop to plain HTTP could be read or changed on the way.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (!settings.trusted_certificates.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, settings.trusted_certificates.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (call.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, call.body.data());
  if (call.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// What libcurl had done when the call failed.
struct CallProgress {
  long redirects = 0;
  bool request_sent = false;
};

// libcurl (7.88) keeps a header line in a buffer of its own, capped at 100 KiB (above our cap for the whole
// block), and ends a reply whose line outgrows it with CURLE_OUT_OF_MEMORY and no text. Once the request is
// out and before any of the body has come, libcurl is reading the reply's header block, so that is what the
// code means there: a header too long to hold, not a machine short of memory.
bool header_line_too_long(CURLcode code, const Transfer& transfer, const CallProgress& progress) {
  return code == CURLE_OUT_OF_MEMORY && progress.request_sent && transfer.body.empty() && transfer.streamed == 0;
}

std::string transport_failure_text(CURLcode code, const Transfer& transfer, const HttpSettings& settings,
                                   const char* error_text, const CallProgress& progress) {
  if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED)
    return "the reply body is larger than " + std::to_string(settings.max_body) + " bytes";
  if (transfer.headers_too_large || header_line_too_long(code, transfer, progress))
    return "the reply header block is larger than " + std::to_string(settings.max_header_block) + " bytes";
  if (transfer.sink_stopped) return "the reply body was refused by its reader";
  // libcurl's own texts for these read as a fault of this program.
  if (code == CURLE_TOO_MANY_REDIRECTS)
    return "the reply was redirected more than " + std::to_string(settings.max_redirects) + " times";
  if (code == CURLE_UNSUPPORTED_PROTOCOL && progress.redirects > 0)
    return "the reply was redirected to an address that is not https";
  return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
}

}  // namespace

Result<HttpReply, HttpFailure> HttpAgent::perform(std::string_view method, const std::string& url,
                                                  const std::vector<std::string>& headers, std::string_view body) {
  Transfer transfer{&settings_, {}, 0, false, false};
  auto status = call(method, url, headers, body, &transfer);
  if (!status) return fail(status.error());
  return HttpReply{*status, std::move(transfer.body)};
}

Result<std::uint16_t, HttpFailure> HttpAgent::stream_get(const std::string& url, const std::vector<std::string>& headers,
                                                         const BodySink& sink) {
  Transfer transfer{&settings_, {}, 0, false, false};
  transfer.sink = &sink;
  return call("GET", url, headers, {}, &transfer);
}

Result<std::uint16_t, HttpFailure> HttpAgent::call(std::string_view method, const std::string& url,
                                                   const std::vector<std::string>& headers, std::string_view body,
                                                   void* transfer_data) {
  auto& transfer = *static_cast<Transfer*>(transfer_data);
  // Checked apart from the transfer, so that a malformed address fails before anything is sent.
  auto parts = read_url(url);
  if (!parts) return fail(HttpFailure{HttpFailure::Kind::BadRequest, std::move(parts.error())});
  CURL* handle = pool_->take();
  if (handle == nullptr) return fail(HttpFailure{HttpFailure::Kind::BadRequest, "cannot start an HTTP call"});
  curl_easy_reset(handle);
  transfer.handle = handle;

  HeaderList list;
  for (const auto& header : headers) list.list = curl_slist_append(list.list, header.c_str());
  // Without this libcurl would hold larger bodies back for a "100 Continue" first.
  list.list = curl_slist_append(list.list, "Expect:");

  std::array<char, CURL_ERROR_SIZE> error_text{};
  const std::string method_text(method);
  const Call request{method, &url, is_loopback_host(parts->host), list.list, body, &transfer, error_text.data()};
  configure(handle, pool_->share, settings_, request, method_text);

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  CallProgress progress;
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &progress.redirects);
  long request_bytes = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes);
  progress.request_sent = request_bytes > 0;
  // The handle's buffers point into this frame; the next user sets its own.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  pool_->give_back(handle);

  const bool refused_status = transfer.sink != nullptr && (status < 200 || status > 299) && status != 0;
  if (code != CURLE_OK && !(refused_status && code == CURLE_WRITE_ERROR))
    return fail(HttpFailure{HttpFailure::Kind::Transport,
                            transport_failure_text(code, transfer, settings_, error_text.data(), progress)});
  return static_cast<std::uint16_t>(status);
}

}  // namespace dovra::remote
