// The meeting-point client against a scripted server: the address rule, the exact signed request of every
// endpoint, the handling of every kind of reply, the HTTP client's limits and concurrent calls.
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote/client_fixture.hpp"
#include "remote/scripted_server.hpp"
#include "remote/signal.hpp"
#include "support/scoped_env.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::remote {
namespace {

using namespace std::chrono_literals;
using test::CapturedRequest;
using test::http_reply;
using test::ScriptedServer;

TEST(MeetingPointAddress, FollowsTheAddressRule) {
  struct Case {
    std::string address;
    const char* base;  // nullptr: refused
  };
  const Case cases[] = {
      // Any https:// address, trimmed and without trailing slashes; nothing after the scheme is examined.
      {"https://meet.example", "https://meet.example"},
      {" \t https://meet.example/// \n", "https://meet.example"},
      {"\xE2\x80\x83https://meet.example/\xC2\xA0", "https://meet.example"},  // em space, no-break space
      {"https://meet.example/base/", "https://meet.example/base"},
      {"https://127.0.0.1.nip.io:8443", "https://127.0.0.1.nip.io:8443"},
      {"https://user@meet.example", "https://user@meet.example"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      // Plain HTTP to this computer, by one of its three names, with or without a port and a path.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {" http://localhost:9/ ", "http://localhost:9"},
      {"http://127.0.0.1//", "http://127.0.0.1"},
      {"http://127.0.0.1/base/", "http://127.0.0.1/base"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]"},
      {"http://localhost:", "http://localhost:"},
      // Blank, unknown or upper-case schemes.
      {"", nullptr},
      {"   ", nullptr},
      {"\xE2\x80\x83", nullptr},
      {"///", nullptr},
      {"HTTPS://meet.example", nullptr},
      {"HTTP://localhost", nullptr},
      {"ftp://meet.example", nullptr},
      {"https:/", nullptr},
      {"http:/localhost", nullptr},
      {"http://", nullptr},
      // Plain HTTP to anything but this computer, however it is dressed up.
      {"http://meet.example", nullptr},
      {"http://localhost.example.net", nullptr},
      {"http://localhost.example.org:8080", nullptr},
      {"http://127.0.0.1.nip.io", nullptr},
      {"http://127.0.0.1@example.net", nullptr},
      {"http://localhost:80@example.net", nullptr},
      {"http://localhost\\@example.net", nullptr},
      {"http://user@localhost", nullptr},
      {"http://localhost:secret@localhost", nullptr},
      {"http://localhost#@example.net", nullptr},
      {"http://localhost?@example.net", nullptr},
      {"http://localhost:8080?x=1", nullptr},
      {"http://localhost.", nullptr},
      {"http://localhos", nullptr},
      {"http://LOCALHOST", nullptr},
      // Other spellings of a loopback address, and other loopback addresses, are not the three names.
      {"http://127.0.0.2", nullptr},
      {"http://127.1", nullptr},
      {"http://0x7f000001", nullptr},
      {"http://[0:0:0:0:0:0:0:1]", nullptr},
      {"http://[::1%25lo]", nullptr},
      {"http:///127.0.0.1", nullptr},
      {"http://::1", nullptr},
      // Ports libcurl cannot read, and blanks inside.
      {"http://127.0.0.1:99999", nullptr},
      {"http://127.0.0.1:80a", nullptr},
      {"http://local host", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto keys = test::make_identity();
    auto client = MeetingPoint::create(c.address, std::move(keys));
    if (c.base == nullptr) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(remote_error_text(client.error()), "the meeting point must be an https:// address");
    } else {
      ASSERT_TRUE(client.ok());
      EXPECT_EQ((*client)->base(), c.base);
    }
  }
}

TEST(MeetingPointAddress, RefusedAddressLeavesTheHandedInKeysZero) {
  auto keys = test::make_identity();
  auto client = MeetingPoint::create("http://example.org", std::move(keys));
  ASSERT_FALSE(client.ok());
  for (auto byte : keys.bytes()) EXPECT_EQ(byte, 0);  // NOLINT: the moved-from object is inspected on purpose
}

// A proxy's own "localhost" is another computer: calls to this one go direct, plain HTTP never reaches
// the proxy. Calls to other computers still take the proxy from the environment.
TEST(MeetingPointAddress, AProxyFromTheEnvironmentIsUsedForOtherComputersOnly) {
  ScriptedServer proxy([](const CapturedRequest&) { return http_reply(403, "{}"); });
  ScriptedServer server([](const CapturedRequest&) { return http_reply(200, R"({"id":"1"})"); });
  test::ScopedEnv all_proxy("ALL_PROXY", proxy.address());
  test::ScopedEnv http_proxy("http_proxy", proxy.address());
  test::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  const std::array<std::uint8_t, 16> salt{};
  for (const std::string& address : {server.address(), "http://localhost:" + std::to_string(server.port())}) {
    SCOPED_TRACE(address);
    auto reply = test::make_client(address, test::make_identity(), test::TestClock{})->register_device(salt);
    EXPECT_TRUE(reply.ok()) << remote_error_text(reply.error());
  }
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());

  auto elsewhere = test::make_client("https://meet.example", test::make_identity(), test::TestClock{});
  EXPECT_FALSE(elsewhere->register_device(salt).ok());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "meet.example:443");
}

class SignedRequestTest : public ::testing::Test {
 protected:
  std::string reply_body = R"({"id":"123456789"})";
  ScriptedServer server{[this](const CapturedRequest&) { return http_reply(200, reply_body); }};
  sync_proto::IdentityKeys keys = test::make_identity();
  test::TestClock clock;
  std::shared_ptr<MeetingPoint> client = test::make_client(server.address() + "/", keys, clock);

  // Every request carries the five headers, and the signature covers exactly what was sent.
  void expect_signed(const CapturedRequest& r) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto public_key = sync_proto::signing_public_key(keys.signing_seed());
    EXPECT_EQ(r.header("x-key"), sync_proto::base64_encode(public_key));
    EXPECT_EQ(r.header("x-ts"), std::to_string(clock.now->load()));
    const std::string nonce = r.header("x-nonce");
    ASSERT_EQ(nonce.size(), 16u);
    ASSERT_EQ(sync_proto::base64_decode(nonce)->size(), 12u);
    const auto signature = sync_proto::base64_decode(r.header("x-sig"));
    ASSERT_TRUE(signature.has_value());
    ASSERT_EQ(signature->size(), 64u);
    const std::string text =
        sync_proto::request_text(r.method, r.target, clock.now->load(), nonce, sync_proto::as_bytes(r.body));
    EXPECT_TRUE(sync_proto::verify(public_key, sync_proto::as_bytes(text),
                                   std::span<const std::uint8_t, 64>(signature->data(), 64))
                    .ok());
    // The order of the signed headers, after content-type.
    std::vector<std::string> order;
    for (const auto& [name, value] : r.headers)
      if (name == "content-type" || name.starts_with("x-")) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"content-type", "x-key", "x-ts", "x-nonce", "x-sig"}));
  }
};

TEST_F(SignedRequestTest, EveryEndpointSendsItsExactRequest) {
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto sign_pk = sync_proto::base64_encode(sync_proto::signing_public_key(keys.signing_seed()));
  const auto seal_pk = sync_proto::base64_encode(sync_proto::sealing_public_key(keys.sealing_secret()));

  ASSERT_TRUE(client->register_device(salt).ok());
  reply_body = R"({"messages":[]})";
  ASSERT_TRUE(client->inbox(25).ok());
  reply_body = R"({"stop":false,"direct_left":0,"relay_left":0})";
  ASSERT_TRUE(client->session_beat("s-1", "").ok());
  ASSERT_TRUE(client->session_end("s-1").ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  struct Expected {
    const char* method;
    const char* target;
    std::string body;
  };
  const Expected expected[] = {
      {"POST", "/v1/rc/register",
       R"({"sign_pk":")" + sign_pk + R"(","seal_pk":")" + seal_pk + R"(","salt":"AQIDBAUGBwgJCgsMDQ4PEA=="})"},
      {"GET", "/v1/rc/inbox?wait=25", ""},
      {"POST", "/v1/rc/session/beat", R"({"session":"s-1","path":""})"},
      {"POST", "/v1/rc/session/end", R"({"session":"s-1"})"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].target, expected[i].target);
    EXPECT_EQ(requests[i].body, expected[i].body);
    expect_signed(requests[i]);
  }
}

TEST_F(SignedRequestTest, SendSealsTheBodyToTheRecipient) {
  auto viewer = test::make_identity();
  const auto to_sign = sync_proto::signing_public_key(viewer.signing_seed());
  const auto to_seal = sync_proto::sealing_public_key(viewer.sealing_secret());
  reply_body = "{}";
  ASSERT_TRUE(client->send(to_sign, to_seal, "refusal", remote_proto::RefusalBody{"s-9", "busy", "off"}).ok());

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/rc/send");
  expect_signed(request);
  auto body = nlohmann::json::parse(request.body);
  ASSERT_EQ(request.body.rfind(R"({"to":")", 0), 0u);  // `to` first, then `body`
  EXPECT_EQ(body["to"], sync_proto::base64_encode(to_sign));
  auto sealed = sync_proto::base64_decode(body["body"].get<std::string>());
  ASSERT_TRUE(sealed.has_value());
  auto opened = remote_proto::open_message(viewer, *sealed, clock.now->load());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->kind, "refusal");
  EXPECT_EQ(opened->body, (nlohmann::json{{"session", "s-9"}, {"reason", "busy"}, {"code", "off"}}));
  EXPECT_EQ(opened->from_sign, sync_proto::signing_public_key(keys.signing_seed()));
}

TEST_F(SignedRequestTest, RequestsInOneSecondShareTheTimeButNotTheNonce) {
  reply_body = "{}";
  ASSERT_TRUE(client->request_json("POST", "/v1/x", nlohmann::ordered_json::object()).ok());
  ASSERT_TRUE(client->request_json("POST", "/v1/x", nlohmann::ordered_json::object()).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-ts"), requests[1].header("x-ts"));
  EXPECT_NE(requests[0].header("x-nonce"), requests[1].header("x-nonce"));
}

TEST_F(SignedRequestTest, GenericCallSignsThePathWithItsQueryAndReturnsAnyStatus) {
  reply_body = "not json";
  auto reply = client->signed_call("POST", "/v1/rc/lookup?id=123&x=%20", std::string_view(R"({"a":1})"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "not json");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/rc/lookup?id=123&x=%20");
  EXPECT_EQ(request.body, R"({"a":1})");
  expect_signed(request);
}

TEST_F(SignedRequestTest, RequestThatCannotBeFormedSendsNothing) {
  auto reply = client->request_json("GET", "/v1/rc/has space", std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, RemoteErrorKind::Message);
  EXPECT_FALSE(remote_error_text(reply.error()).empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignedRequestTest, BodyThatCannotBeWrittenSendsNothing) {
  nlohmann::ordered_json body;
  body["name"] = std::string("\xFF\xFE");  // not UTF-8
  auto reply = client->request_json("POST", "/v1/x", body);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, RemoteErrorKind::Message);
  EXPECT_TRUE(server.requests().empty());
}

// Replies of every kind, each through the register call.
TEST(MeetingPointReplies, EachReplyGivesItsResultOrText) {
  const std::string page = "<html>" + std::string(494, 'x');  // 500 characters
  struct Case {
    const char* name;
    std::string response;
    std::string expected;  // empty: success with id 42
  };
  const Case cases[] = {
      {"ok", http_reply(200, R"({"id":"42"})"), ""},
      {"ok with extra member and line feed", http_reply(201, "{\"x\":[1,{}],\"id\":\"42\"}\n"), ""},
      {"ok as array", http_reply(200, R"(["42"])"), ""},
      {"empty 2xx body", http_reply(200, ""), "unexpected reply from the meeting point: "},
      {"2xx of another shape", http_reply(200, R"({"id":42})"),
       "unexpected reply from the meeting point: invalid type: integer `42`, expected a string"},
      {"2xx missing member", http_reply(200, R"({"ID":"42"})"),
       "unexpected reply from the meeting point: missing field `id`"},
      {"2xx duplicate member", http_reply(200, R"({"id":"1","id":"2"})"),
       "unexpected reply from the meeting point: duplicate field `id`"},
      {"2xx empty array", http_reply(200, "[]"),
       "unexpected reply from the meeting point: invalid length 0, expected struct RegisterResp with 1 element"},
      {"2xx string", http_reply(200, R"("42")"),
       "unexpected reply from the meeting point: invalid type: string \"42\", expected struct RegisterResp"},
      {"2xx trailing bytes", http_reply(200, R"({"id":"42"} x)"), "unexpected reply from the meeting point: "},
      {"404 api error", http_reply(404, R"({"error":"unknown device"})"), "meeting point (404): unknown device"},
      {"409 api error long", http_reply(409, R"({"error":")" + std::string(300, 'e') + "\"}"),
       "meeting point (409): " + std::string(300, 'e')},
      {"502 html page", http_reply(502, page), "meeting point (502): " + page.substr(0, 120)},
      {"503 empty", http_reply(503, ""), "meeting point (503): "},
      {"500 short text", http_reply(500, "oops"), "meeting point (500): oops"},
      {"500 bad utf-8", http_reply(500, "a\xC3(b\xF0\x9F\x98"), "meeting point (500): a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
      {"400 multibyte counted as characters", http_reply(400, std::string(130, 'a').insert(0, "\xC3\xA9")),
       "meeting point (400): \xC3\xA9" + std::string(119, 'a')},
      {"302 not followed", http_reply(302, "", "Location: /v1/rc/elsewhere\r\n"), "meeting point (302): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const CapturedRequest&) { return c.response; });
    auto keys = test::make_identity();
    auto client = test::make_client(server.address(), keys, test::TestClock{});
    const std::array<std::uint8_t, 16> salt{};
    auto reply = client->register_device(salt);
    if (c.expected.empty()) {
      ASSERT_TRUE(reply.ok()) << remote_error_text(reply.error());
      EXPECT_EQ(reply->id, "42");
    } else {
      ASSERT_FALSE(reply.ok());
      const std::string text = remote_error_text(reply.error());
      if (c.expected.ends_with(": ") && c.expected.starts_with("unexpected")) {
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
      } else {
        EXPECT_EQ(text, c.expected);
      }
    }
    EXPECT_EQ(server.requests().size(), 1u);  // nothing retried, no redirect followed
  }
}

TEST(MeetingPointReplies, SendWantsOneJsonValueEvenThoughItDiscardsIt) {
  for (const auto& [body, ok] : {std::pair{std::string("null"), true}, {std::string("[1,2]"), true}, {std::string(""), false}}) {
    SCOPED_TRACE(body);
    ScriptedServer server([&](const CapturedRequest&) { return http_reply(200, body); });
    auto keys = test::make_identity();
    auto viewer = test::make_identity();
    auto client = test::make_client(server.address(), keys, test::TestClock{});
    auto sent = client->send(sync_proto::signing_public_key(viewer.signing_seed()),
                             sync_proto::sealing_public_key(viewer.sealing_secret()), "answer",
                             remote_proto::AnswerBody{"s", "{}", 0});
    EXPECT_EQ(sent.ok(), ok);
    if (!ok) {
      EXPECT_TRUE(remote_error_text(sent.error()).starts_with("unexpected reply from the meeting point: "));
    }
  }
}

class MeetingPointLimits : public ::testing::Test {
 protected:
  static Result<SignedReply, RemoteError> call(const ScriptedServer& server, HttpSettings http = {}) {
    auto keys = test::make_identity();
    auto client = test::make_client(server.address(), keys, test::TestClock{}, http);
    return client->signed_call("GET", "/v1/rc/inbox?wait=25", std::nullopt);
  }
};

TEST_F(MeetingPointLimits, ReplyBodyIsCappedAt10MiB) {
  constexpr std::size_t kCap = 10'485'760;
  struct Case {
    std::size_t size;
    bool announced;  // Content-Length given, or a body that runs until the connection closes
    bool ok;
  };
  for (const Case c : {Case{kCap, true, true}, Case{kCap + 1, true, false}, Case{kCap, false, true},
                       Case{kCap + 1, false, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.announced ? " announced" : " until close"));
    ScriptedServer server([&](const CapturedRequest&) {
      const std::string body(c.size, 'a');
      if (c.announced) return http_reply(200, body);
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    });
    auto reply = call(server);
    ASSERT_EQ(reply.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(reply->body.size(), c.size);
      // An announced body is held once at its length, not grown to up to twice it by doubling.
      if (c.announced) {
        EXPECT_EQ(reply->body.capacity(), c.size);
      }
    } else {
      EXPECT_EQ(reply.error().kind, RemoteErrorKind::Network);
      EXPECT_EQ(remote_error_text(reply.error()), "network: the reply body is larger than 10485760 bytes");
    }
  }
}

TEST_F(MeetingPointLimits, HeaderBlockIsCappedAt64KiB) {
  for (const auto& [filler, ok] : {std::pair{std::size_t{60'000}, true}, {std::size_t{70'000}, false}}) {
    ScriptedServer server([&](const CapturedRequest&) {
      return http_reply(200, "{}", "X-Filler: " + std::string(filler, 'f') + "\r\n");
    });
    auto reply = call(server);
    ASSERT_EQ(reply.ok(), ok) << filler;
    if (!ok) {
      EXPECT_EQ(reply.error().kind, RemoteErrorKind::Network);
    }
  }
}

TEST_F(MeetingPointLimits, WholeCallIsLimitedInTime) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  ScriptedServer server([&](const CapturedRequest&) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, 10s, [&] { return release; });
    return http_reply(200, "{}");
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = call(server, HttpSettings{.call_limit = 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, RemoteErrorKind::Network);
  EXPECT_NE(remote_error_text(reply.error()).find("timed out"), std::string::npos);
  EXPECT_GE(took, 290ms);  // libcurl may end a few hundred microseconds early
  EXPECT_LT(took, 5s);
}

TEST_F(MeetingPointLimits, UnreachableMeetingPointIsANetworkError) {
  std::uint16_t closed_port;
  {
    ScriptedServer gone([](const CapturedRequest&) { return std::string(); });
    closed_port = gone.port();
  }
  auto keys = test::make_identity();
  auto client = test::make_client("http://127.0.0.1:" + std::to_string(closed_port), keys, test::TestClock{});
  auto reply = client->inbox(25);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, RemoteErrorKind::Network);
  EXPECT_TRUE(remote_error_text(reply.error()).starts_with("network: "));
}

TEST(MeetingPointConcurrency, CallsOnOneClientRunTogetherAndReuseConnections) {
  constexpr std::size_t kCalls = 6;
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  ScriptedServer server([&](const CapturedRequest&) {
    std::unique_lock lock(mutex);
    most_in_flight = std::max(most_in_flight, ++in_flight);
    all_in.notify_all();
    // Every call waits until all are at the server at once: only concurrent calls get past this.
    all_in.wait_for(lock, 10s, [&] { return most_in_flight >= kCalls; });
    --in_flight;
    return http_reply(200, R"({"id":"1"})");
  });
  auto keys = test::make_identity();
  auto client = test::make_client(server.address(), keys, test::TestClock{});
  const std::array<std::uint8_t, 16> salt{};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    std::atomic<std::size_t> succeeded{0};
    for (std::size_t i = 0; i < kCalls; ++i)
      threads.emplace_back([&] {
        if (client->register_device(salt).ok()) ++succeeded;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded, kCalls);
  }
  EXPECT_EQ(most_in_flight, kCalls);
  EXPECT_EQ(server.requests().size(), 2 * kCalls);
  // The second round found kept connections instead of opening one per call.
  EXPECT_LT(server.connection_count(), 2 * kCalls);
}

}  // namespace
}  // namespace dovra::remote
