// Refusing an offer, and the age of a pending request.
#include "remote/refusal.hpp"

#include "remote/blocking.hpp"

namespace dovra::remote {
namespace {

runtime::Task<Result<void, RemoteError>> send_refusal(runtime::Runtime& rt, std::shared_ptr<MeetingPoint> client,
                                                      sync_proto::Key32 to_sign, sync_proto::Key32 to_seal,
                                                      remote_proto::RefusalBody body) {
  auto blocking_send_refusal = [client = std::move(client), to_sign, to_seal, body = std::move(body)] {
    return client->send(to_sign, to_seal, "refusal", body);
  };
  auto sent = co_await call_meeting_point(rt, std::move(blocking_send_refusal));
  co_return sent;
}

}  // namespace

std::int64_t request_age_seconds(const PendingRequest& request, std::chrono::steady_clock::time_point now) {
  if (now <= request.arrived) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - request.arrived).count();
}

runtime::Task<Result<void, RemoteError>> refuse_offer(runtime::Runtime& rt, std::shared_ptr<MeetingPoint> client,
                                                      const PendingRequest& request, std::string code,
                                                      std::string reason) {
  // Not a coroutine itself: the request is read here, before the caller can let it go.
  return send_refusal(rt, std::move(client), request.sender_sign, request.sender_seal,
                      remote_proto::RefusalBody{request.offer.session, std::move(reason), std::move(code)});
}

}  // namespace dovra::remote
