// The pending requests in the page's order, and their age limits.
#include "app/host/pending.hpp"

#include <algorithm>
#include <utility>

namespace dovra::app {
namespace {

using Places = std::vector<PlacedRequest>;

// A full list always holds a request besides the one on screen to give way.
static_assert(kMaxPendingRequests >= 2);

// The request the dialog shows at `now`: the first one it still offers.
template <class List>
auto first_shown(List& places, std::chrono::steady_clock::time_point now) {
  return std::find_if(places.begin(), places.end(),
                      [now](const PlacedRequest& placed) { return request_shown(placed.request, now); });
}

Places::iterator oldest_except(Places& places, Places::iterator kept) {
  auto oldest = places.end();
  for (auto it = places.begin(); it != places.end(); ++it) {
    if (it != kept && (oldest == places.end() || it->request.arrived < oldest->request.arrived)) oldest = it;
  }
  return oldest;
}

// Only a failed random draw repeats an id; the page drops a request it hears of again under the same id
// and takes the newer one as new.
void drop_id(Places& places, const std::string& id) {
  std::erase_if(places, [&id](const PlacedRequest& placed) { return placed.id == id; });
}

}  // namespace

bool offer_within_bounds(const remote_proto::Offer& offer) {
  return offer.name.size() <= kMaxRequestNameBytes && offer.sdp.size() <= kMaxOfferSdpBytes &&
         offer.session.size() <= kMaxOfferSessionBytes;
}

bool request_expired(const remote::PendingRequest& request, std::chrono::steady_clock::time_point now) {
  return remote::request_age_seconds(request, now) >= kRequestLifetimeSeconds;
}

bool request_shown(const remote::PendingRequest& request, std::chrono::steady_clock::time_point now) {
  return now - request.arrived < kRequestShownFor;
}

void prune_pending(std::vector<PlacedRequest>& pending, std::chrono::steady_clock::time_point now) {
  std::erase_if(pending, [now](const PlacedRequest& placed) { return request_expired(placed.request, now); });
}

Admission PendingRequests::admit(const std::string& id, remote::PendingRequest request,
                                 std::chrono::steady_clock::time_point arrived) {
  request.arrived = arrived;
  std::lock_guard lock(mutex_);
  prune_pending(requests_, arrived);
  drop_id(requests_, id);
  auto own = std::find_if(requests_.begin(), requests_.end(),
                          [&](const PlacedRequest& placed) { return placed.request.sender_sign == request.sender_sign; });
  if (own != requests_.end() && request_shown(own->request, arrived)) {
    // Only the offer is new. The time stays the first offer's, so that offering again never keeps a request
    // in the dialog longer, and the id stays, so that the page neither asks anew nor waits anew, and an
    // answer already on its way takes this newest offer.
    request.arrived = own->request.arrived;
    own->request = std::move(request);
    return Admission{own->id, true, std::nullopt, false};
  }
  Admission admission{id, false, std::nullopt, false};
  const auto shown = first_shown(requests_, arrived);
  admission.to_front = shown == requests_.end();
  // An older offer of the same sender the page no longer offers makes way for the newer one, which the page
  // takes as new; else, when every place is taken, the oldest request but the one on screen does, since
  // the person may be about to click on that one.
  auto gives_way = own;
  if (gives_way == requests_.end() && requests_.size() >= kMaxPendingRequests) gives_way = oldest_except(requests_, shown);
  if (gives_way != requests_.end()) {
    admission.withdrawn = Withdrawn{gives_way->id, std::move(gives_way->request), gives_way != own};
    requests_.erase(gives_way);
  }
  requests_.push_back(PlacedRequest{id, std::move(request)});
  return admission;
}

std::optional<remote::PendingRequest> PendingRequests::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(requests_.begin(), requests_.end(), [&id](const PlacedRequest& placed) { return placed.id == id; });
  if (found == requests_.end()) return std::nullopt;
  remote::PendingRequest request = std::move(found->request);
  requests_.erase(found);
  ++answers_;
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

std::optional<OnScreen> PendingRequests::on_screen(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto shown = first_shown(requests_, now);
  if (shown == requests_.end()) return std::nullopt;
  return OnScreen{shown->id, shown->request.arrived + kRequestShownFor, answers_};
}

bool PendingRequests::came_forward_by_age(const OnScreen& before, std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto shown = first_shown(requests_, now);
  return answers_ == before.answers && shown != requests_.end() && shown->id != before.id;
}

}  // namespace dovra::app
