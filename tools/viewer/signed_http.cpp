// Signed JSON requests from the viewer to the meeting point, over cpp-httplib.
#include "signed_http.hpp"

#include <array>
#include <chrono>

#include <httplib.h>

#include "sync-proto/encoding.hpp"

namespace dovra::viewer {
namespace {

// Longer than the longest inbox wait the viewer asks for (25 s), like the host's own client.
constexpr std::chrono::seconds kCallLimit{40};
constexpr std::size_t kNonceBytes = 12;

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

class HttplibSigned final : public SignedHttp {
 public:
  HttplibSigned(const std::string& base, const sync_proto::IdentityKeys& identity)
      : client_(base), identity_(identity) {
    client_.set_connection_timeout(kCallLimit);
    client_.set_read_timeout(kCallLimit);
    client_.set_write_timeout(kCallLimit);
  }

  Result<nlohmann::json, std::string> call(std::string_view method, std::string_view path,
                                           const nlohmann::json* body) override {
    std::string bytes = body != nullptr ? body->dump() : std::string();
    std::array<std::uint8_t, kNonceBytes> raw{};
    if (!sync_proto::random_bytes(raw)) {
      return fail(std::string("randomness unavailable"));
    }
    std::string nonce = sync_proto::base64_encode(raw);
    auto ts = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string text = sync_proto::request_text(method, path, ts.count(), nonce, sync_proto::as_bytes(bytes));
    auto sig = sync_proto::sign(identity_.signing_seed(), sync_proto::as_bytes(text));
    httplib::Headers headers{
        {"x-key", sync_proto::base64_encode(sync_proto::signing_public_key(identity_.signing_seed()))},
        {"x-ts", std::to_string(ts.count())},
        {"x-nonce", nonce},
        {"x-sig", sync_proto::base64_encode(sig)}};
    std::string target(path);
    auto res = method == "GET" ? client_.Get(target, headers)
                               : client_.Post(target, headers, bytes, "application/json");
    if (!res) {
      return fail("network: " + httplib::to_string(res.error()));
    }
    nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
    if (res->status >= 200 && res->status < 300) {
      if (reply.is_discarded()) {
        return fail(std::string("unexpected reply from the meeting point"));
      }
      return reply;
    }
    std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                            ? reply["error"].get<std::string>()
                            : res->body.substr(0, 120);
    return fail("meeting point (" + std::to_string(res->status) + "): " + error);
  }

 private:
  httplib::Client client_;
  sync_proto::IdentityKeys identity_;
};

}  // namespace

Result<std::unique_ptr<SignedHttp>, std::string> SignedHttp::open(std::string_view address,
                                                                  const sync_proto::IdentityKeys& identity) {
  std::string base = trimmed(address);
  bool local = base.starts_with("http://127.0.0.1") || base.starts_with("http://localhost");
  if (!local && !base.starts_with("https://")) {
    return fail(std::string("the meeting point must be an https:// address"));
  }
  return std::unique_ptr<SignedHttp>(std::make_unique<HttplibSigned>(base, identity));
}

}  // namespace dovra::viewer
