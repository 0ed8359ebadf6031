// The pending-request map and its age limit.
#include "app/host/pending.hpp"

#include <algorithm>

namespace dovra::app {

bool offer_within_bounds(const remote_proto::Offer& offer) {
  return offer.name.size() <= kMaxRequestNameBytes && offer.sdp.size() <= kMaxOfferSdpBytes &&
         offer.session.size() <= kMaxOfferSessionBytes;
}

bool request_expired(const remote::PendingRequest& request, std::chrono::steady_clock::time_point now) {
  return remote::request_age_seconds(request, now) >= kRequestLifetimeSeconds;
}

void prune_pending(std::map<std::string, remote::PendingRequest>& pending, std::chrono::steady_clock::time_point now) {
  std::erase_if(pending, [now](const auto& entry) { return request_expired(entry.second, now); });
}

void PendingRequests::add(const std::string& id, remote::PendingRequest request,
                          std::chrono::steady_clock::time_point arrived) {
  request.arrived = arrived;
  std::lock_guard lock(mutex_);
  prune_pending(requests_, arrived);
  requests_.insert_or_assign(id, std::move(request));
}

Admission PendingRequests::admit(const std::string& id, remote::PendingRequest request,
                                 std::chrono::steady_clock::time_point arrived) {
  request.arrived = arrived;
  std::lock_guard lock(mutex_);
  prune_pending(requests_, arrived);
  auto gives_way = std::find_if(requests_.begin(), requests_.end(),
                                [&](const auto& entry) { return entry.second.sender_sign == request.sender_sign; });
  // A request under the same id (only a failed random draw repeats one) is replaced in place below.
  const bool displaced =
      gives_way == requests_.end() && requests_.size() >= kMaxPendingRequests && !requests_.contains(id);
  if (displaced) {
    gives_way = std::min_element(requests_.begin(), requests_.end(), [](const auto& a, const auto& b) {
      return a.second.arrived < b.second.arrived;
    });
  }
  Admission admission;
  if (gives_way != requests_.end()) {
    admission.withdrawn = Withdrawn{gives_way->first, std::move(gives_way->second), displaced};
    requests_.erase(gives_way);
  }
  requests_.insert_or_assign(id, std::move(request));
  return admission;
}

std::optional<remote::PendingRequest> PendingRequests::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = requests_.find(id);
  if (found == requests_.end()) return std::nullopt;
  remote::PendingRequest request = std::move(found->second);
  requests_.erase(found);
  return request;
}

void PendingRequests::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

}  // namespace dovra::app
