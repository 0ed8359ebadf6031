// The meeting point's HTTP endpoints over cpp-httplib: request bodies read, the registry called, replies
// written as compact JSON.
#include "routes.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sync-proto/encoding.hpp"

namespace dovra::meeting_point {
namespace {

using nlohmann::json;
using Reply = Result<json, ApiFailure>;
using Endpoint = std::function<Reply(Service&, const Key32& caller, const httplib::Request&)>;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void write_error(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(dump(json{{"error", text}}), "application/json");
}

Result<json, ApiFailure> read_object(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return fail(bad_request("the request body must be a JSON object"));
  }
  return body;
}

Result<std::string, ApiFailure> string_member(const json& body, const char* name) {
  auto found = body.find(name);
  if (found == body.end() || !found->is_string()) {
    return fail(bad_request(std::string("the member `") + name + "` must be a string"));
  }
  return found->get<std::string>();
}

Result<Key32, ApiFailure> key_member(const json& body, const char* name) {
  auto text = string_member(body, name);
  if (!text) {
    return fail(text.error());
  }
  auto key = sync_proto::decode_key(*text);
  if (!key) {
    return fail(bad_request(std::string("`") + name + "` is not the Base64 of a 32-byte key"));
  }
  return *key;
}

json beat_json(const BeatReply& beat) {
  // This meeting point sets no limit on direct or relayed time; both counts stay 0.
  return json{{"stop", beat.stop}, {"reason", beat.reason}, {"direct_left", 0}, {"relay_left", 0}};
}

Reply do_register(Service& service, const Key32& caller, const httplib::Request& req) {
  auto body = read_object(req);
  if (!body) return fail(body.error());
  auto sign_pk = key_member(*body, "sign_pk");
  if (!sign_pk) return fail(sign_pk.error());
  auto seal_pk = key_member(*body, "seal_pk");
  if (!seal_pk) return fail(seal_pk.error());
  auto salt_text = string_member(*body, "salt");
  if (!salt_text) return fail(salt_text.error());
  auto salt = sync_proto::base64_decode(*salt_text);
  if (!salt || salt->size() != Salt{}.size()) {
    return fail(bad_request("`salt` is not the Base64 of 16 bytes"));
  }
  if (*sign_pk != caller) {
    return fail(ApiFailure{403, "`sign_pk` must be the key that signed the request"});
  }
  Salt salt_bytes{};
  std::copy(salt->begin(), salt->end(), salt_bytes.begin());
  auto id = service.registry.register_device(*sign_pk, *seal_pk, salt_bytes);
  if (!id) return fail(id.error());
  return json{{"id", *id}};
}

Result<std::int64_t, ApiFailure> wait_seconds(const httplib::Request& req) {
  if (!req.has_param("wait")) {
    return 0;
  }
  std::string text = req.get_param_value("wait");
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return fail(bad_request("`wait` must be a whole number of seconds"));
  }
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, kMaxInboxWaitSeconds));
}

Reply do_inbox(Service& service, const Key32& caller, const httplib::Request& req) {
  auto wait = wait_seconds(req);
  if (!wait) return fail(wait.error());
  auto messages = service.registry.take_inbox(caller, std::chrono::seconds(*wait));
  if (!messages) return fail(messages.error());
  return json{{"messages", *messages}};
}

Reply do_send(Service& service, const Key32&, const httplib::Request& req) {
  auto body = read_object(req);
  if (!body) return fail(body.error());
  auto to = key_member(*body, "to");
  if (!to) return fail(to.error());
  auto message = string_member(*body, "body");
  if (!message) return fail(message.error());
  if (message->size() > kMaxMessageText) {
    return fail(ApiFailure{413, "the sealed message is too large"});
  }
  auto sealed = sync_proto::base64_decode(*message);
  if (!sealed || sealed->size() < sync_proto::kBoxOverhead) {
    return fail(bad_request("`body` is not the Base64 of a sealed message"));
  }
  auto delivered = service.registry.deliver(*to, std::move(*message));
  if (!delivered) return fail(delivered.error());
  return json::object();
}

using SessionCall = Result<BeatReply, ApiFailure> (Registry::*)(const Key32&, std::string_view, std::int64_t);

// Beat and end take the same body and give the same reply; only what the registry does differs.
Reply session_reply(Service& service, const Key32& caller, const httplib::Request& req, SessionCall call) {
  auto body = read_object(req);
  if (!body) return fail(body.error());
  auto session = string_member(*body, "session");
  if (!session) return fail(session.error());
  auto beat = (service.registry.*call)(caller, *session, service.clock());
  if (!beat) return fail(beat.error());
  return beat_json(*beat);
}

Reply do_beat(Service& service, const Key32& caller, const httplib::Request& req) {
  return session_reply(service, caller, req, &Registry::beat_session);
}

Reply do_end(Service& service, const Key32& caller, const httplib::Request& req) {
  return session_reply(service, caller, req, &Registry::end_session);
}

Reply do_lookup(Service& service, const Key32&, const httplib::Request& req) {
  std::string id = req.get_param_value("id");
  if (id.size() != 9 || id.find_first_not_of("0123456789") != std::string::npos) {
    return fail(bad_request("`id` must be 9 digits"));
  }
  auto keys = service.registry.lookup(id);
  if (!keys) return fail(keys.error());
  return json{{"id", keys->id},
              {"sign_pk", sync_proto::base64_encode(keys->sign_pk)},
              {"seal_pk", sync_proto::base64_encode(keys->seal_pk)},
              {"salt", sync_proto::base64_encode(keys->salt)}};
}

Reply do_open_session(Service& service, const Key32& caller, const httplib::Request& req) {
  auto body = read_object(req);
  if (!body) return fail(body.error());
  auto to = key_member(*body, "to");
  if (!to) return fail(to.error());
  auto session = service.registry.open_session(caller, *to, service.clock());
  if (!session) return fail(session.error());
  return json{{"session", *session}};
}

httplib::Server::Handler signed_endpoint(Service& service, Endpoint endpoint) {
  return [&service, endpoint = std::move(endpoint)](const httplib::Request& req, httplib::Response& res) {
    SignedHeaders headers{req.get_header_value("x-key"), req.get_header_value("x-ts"),
                          req.get_header_value("x-nonce"), req.get_header_value("x-sig")};
    auto caller = check_signed_request(headers, req.method, req.target, req.body, service.clock(), service.nonces);
    if (!caller) {
      write_error(res, caller.error().status, caller.error().text);
      return;
    }
    auto reply = endpoint(service, *caller, req);
    if (!reply) {
      write_error(res, reply.error().status, reply.error().text);
      return;
    }
    res.status = 200;
    res.set_content(dump(*reply), "application/json");
  };
}

// One line per request on stderr, written with a single call so that lines of concurrent requests do not
// interleave. The key's first characters tell the callers apart without filling the log.
void log_request(const httplib::Request& req, const httplib::Response& res) {
  std::string line = req.method + " " + req.target + " " + std::to_string(res.status);
  if (std::string key = req.get_header_value("x-key"); !key.empty()) {
    line += " key=" + key.substr(0, 8);
  }
  if (res.status >= 400) {
    line += " " + res.body;
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::int64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, seconds.count());
}

void install_routes(httplib::Server& server, Service& service) {
  server.Post("/v1/rc/register", signed_endpoint(service, do_register));
  server.Get("/v1/rc/inbox", signed_endpoint(service, do_inbox));
  server.Post("/v1/rc/send", signed_endpoint(service, do_send));
  server.Post("/v1/rc/session/beat", signed_endpoint(service, do_beat));
  server.Post("/v1/rc/session/end", signed_endpoint(service, do_end));
  server.Get("/v1/rc/lookup", signed_endpoint(service, do_lookup));
  server.Post("/v1/rc/session/open", signed_endpoint(service, do_open_session));

  server.set_payload_max_length(kMaxRequestBytes);
  // Statuses set by the library itself (unknown path, oversized body, malformed request) come without a
  // body; give them the same {"error": ...} form as the endpoints' own refusals.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) {
      return;
    }
    const char* text = res.status == 404   ? "no such endpoint"
                       : res.status == 413 ? "the request body is too large"
                                           : "bad request";
    write_error(res, res.status, text);
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    write_error(res, 500, "internal error of the meeting point");
  });
  server.set_logger(log_request);
}

}  // namespace dovra::meeting_point
