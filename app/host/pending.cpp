// The pending-request map and its age limit.
#include "app/host/pending.hpp"

namespace dovra::app {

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
