// The meeting point's endpoints over HTTP on 127.0.0.1: the exchanges a host and a viewer make, and the
// {"error": ...} reply with its status for each kind of bad request.
#include <array>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "routes.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::meeting_point {
namespace {

using nlohmann::json;

class Caller {
 public:
  explicit Caller(std::uint8_t fill) { seed_.fill(fill); }
  Key32 key() const { return sync_proto::signing_public_key(seed_); }
  std::string key_text() const { return sync_proto::base64_encode(key()); }

  httplib::Headers sign(const std::string& method, const std::string& target, const std::string& body) {
    std::string nonce = "nonce-" + std::to_string(++counter_);
    std::int64_t ts = unix_now();
    std::string text = sync_proto::request_text(method, target, ts, nonce, sync_proto::as_bytes(body));
    auto sig = sync_proto::sign(seed_, sync_proto::as_bytes(text));
    return {{"x-key", key_text()}, {"x-ts", std::to_string(ts)}, {"x-nonce", nonce},
            {"x-sig", sync_proto::base64_encode(sig)}};
  }

 private:
  std::array<std::uint8_t, 32> seed_{};
  int counter_ = 0;
};

struct Reply {
  int status = 0;
  json body;
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_routes(server_, service_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  void TearDown() override {
    service_.registry.shut_down();
    server_.stop();
    thread_.join();
  }

  Reply send(const std::string& method, const std::string& target, const std::string& body,
             const httplib::Headers& headers) {
    auto res = method == "GET" ? client_->Get(target, headers)
                               : client_->Post(target, headers, body, "application/json");
    if (!res) {
      ADD_FAILURE() << "no reply: " << httplib::to_string(res.error());
      return {};
    }
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  Reply call(Caller& caller, const std::string& method, const std::string& target, const json& body = nullptr) {
    std::string text = body.is_null() ? "" : body.dump();
    return send(method, target, text, caller.sign(method, target, text));
  }
  std::string register_caller(Caller& caller) {
    json body{{"sign_pk", caller.key_text()}, {"seal_pk", caller.key_text()},
              {"salt", sync_proto::base64_encode(std::array<std::uint8_t, 16>{})}};
    Reply reply = call(caller, "POST", "/v1/rc/register", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body.value("id", "");
  }

  Service service_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RoutesTest, ViewerFindsTheHostOpensASessionAndItsMessageReachesTheHostsInbox) {
  Caller host(1), viewer(2);
  std::string id = register_caller(host);
  register_caller(viewer);

  Reply found = call(viewer, "GET", "/v1/rc/lookup?id=" + id);
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.body["sign_pk"], host.key_text());
  Reply session = call(viewer, "POST", "/v1/rc/session/open", json{{"to", host.key_text()}});
  ASSERT_EQ(session.status, 200);
  ASSERT_TRUE(session.body["session"].is_string());

  std::string sealed = sync_proto::base64_encode(std::array<std::uint8_t, sync_proto::kBoxOverhead + 4>{});
  EXPECT_EQ(call(viewer, "POST", "/v1/rc/send", json{{"to", host.key_text()}, {"body", sealed}}).status, 200);
  Reply inbox = call(host, "GET", "/v1/rc/inbox?wait=25");
  ASSERT_EQ(inbox.status, 200);
  EXPECT_EQ(inbox.body, (json{{"messages", {sealed}}}));

  Reply beat = call(host, "POST", "/v1/rc/session/beat", json{{"session", session.body["session"]}, {"path", ""}});
  EXPECT_EQ(beat.body, (json{{"stop", false}, {"reason", ""}, {"direct_left", 0}, {"relay_left", 0}}));
  Reply ended = call(host, "POST", "/v1/rc/session/end", json{{"session", session.body["session"]}});
  EXPECT_EQ(ended.body["stop"], true);
}

TEST_F(RoutesTest, BadRequestsGetTheirStatusAndAnErrorText) {
  Caller host(1), stranger(3);
  std::string id = register_caller(host);
  std::string sealed = sync_proto::base64_encode(std::array<std::uint8_t, sync_proto::kBoxOverhead>{});
  struct Case {
    const char* what;
    Reply reply;
    int status;
    const char* error;
  };
  httplib::Headers replayed = host.sign("GET", "/v1/rc/inbox", "");
  send("GET", "/v1/rc/inbox", "", replayed);
  httplib::Headers tampered = host.sign("POST", "/v1/rc/send", "{}");
  const Case cases[] = {
      {"replayed nonce", send("GET", "/v1/rc/inbox", "", replayed), 401,
       "replayed request: this nonce was already used"},
      {"tampered body", send("POST", "/v1/rc/send", "{ }", tampered), 401, "bad signature"},
      {"unsigned", send("GET", "/v1/rc/inbox", "", {}), 401,
       "unsigned request: x-key, x-ts, x-nonce and x-sig are required"},
      {"not JSON", call(host, "POST", "/v1/rc/send", "[1]"), 400, "the request body must be a JSON object"},
      {"key of someone else", call(stranger, "POST", "/v1/rc/register",
                                   json{{"sign_pk", host.key_text()}, {"seal_pk", host.key_text()},
                                        {"salt", "AAAAAAAAAAAAAAAAAAAAAA=="}}),
       403, "`sign_pk` must be the key that signed the request"},
      {"short salt", call(host, "POST", "/v1/rc/register",
                          json{{"sign_pk", host.key_text()}, {"seal_pk", host.key_text()}, {"salt", "AAAA"}}),
       400, "`salt` is not the Base64 of 16 bytes"},
      {"poll before registering", call(stranger, "GET", "/v1/rc/inbox?wait=0"), 404,
       "register before polling the inbox"},
      {"wait not a number", call(host, "GET", "/v1/rc/inbox?wait=soon"), 400,
       "`wait` must be a whole number of seconds"},
      {"unknown recipient", call(host, "POST", "/v1/rc/send", json{{"to", stranger.key_text()}, {"body", sealed}}),
       404, "the recipient is not registered"},
      {"body not sealed", call(host, "POST", "/v1/rc/send", json{{"to", host.key_text()}, {"body", "AAAA"}}), 400,
       "`body` is not the Base64 of a sealed message"},
      {"missing member", call(host, "POST", "/v1/rc/session/beat", json{{"path", ""}}), 400,
       "the member `session` must be a string"},
      {"ID of 8 digits", call(host, "GET", "/v1/rc/lookup?id=" + id.substr(1)), 400, "`id` must be 9 digits"},
      {"unknown endpoint", call(host, "GET", "/v1/rc/other"), 404, "no such endpoint"},
      {"oversized body", call(host, "POST", "/v1/rc/send", std::string(kMaxRequestBytes + 1, ' ')), 413,
       "the request body is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, (json{{"error", c.error}}));
  }
}

}  // namespace
}  // namespace dovra::meeting_point
