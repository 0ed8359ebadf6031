// The pending requests in the dialog's order, their times in the dialog and their age limits.
#include "app/host/pending.hpp"

#include <algorithm>
#include <utility>

namespace dovra::app {
namespace {

using Places = std::vector<PlacedRequest>;
using TimePoint = std::chrono::steady_clock::time_point;

// A full list always holds a request besides the one on screen to give way.
static_assert(kMaxPendingRequests >= 2);

TimePoint leaves(const remote::PendingRequest& request) { return request.arrived + kRequestShownFor; }

Places::iterator oldest_except(Places& places, Places::iterator kept) {
  auto oldest = places.end();
  for (auto it = places.begin(); it != places.end(); ++it) {
    if (it != kept && (oldest == places.end() || it->request.arrived < oldest->request.arrived)) oldest = it;
  }
  return oldest;
}

// Only a failed random draw repeats an id; the page drops a request it hears of again under the same id
// and takes the newer one as new. Whether the one dropped was on screen.
bool drop_id(Places& places, const std::string& id) {
  bool was_on_screen = false;
  std::erase_if(places, [&](const PlacedRequest& placed) {
    if (placed.id != id) return false;
    was_on_screen = placed.in_dialog == InDialog::on_screen;
    return true;
  });
  return was_on_screen;
}

}  // namespace

bool offer_within_bounds(const remote_proto::Offer& offer) {
  return offer.name.size() <= kMaxRequestNameBytes && offer.sdp.size() <= kMaxOfferSdpBytes &&
         offer.session.size() <= kMaxOfferSessionBytes;
}

bool request_expired(const remote::PendingRequest& request, TimePoint now) {
  return remote::request_age_seconds(request, now) >= kRequestLifetimeSeconds;
}

void prune_pending(std::vector<PlacedRequest>& pending, TimePoint now) {
  std::erase_if(pending, [now](const PlacedRequest& placed) { return request_expired(placed.request, now); });
}

TimePoint PendingRequests::settle(TimePoint now) {
  now = std::max(now, settled_);
  settled_ = now;
  // In the order of first arrival, so a request that comes on screen after another leaves no earlier: the
  // walk stops at the first one still on screen at `now`.
  for (auto& placed : requests_) {
    if (placed.in_dialog == InDialog::waiting) {
      // It came on screen when the dialog was free of the one before, or when it arrived if later: exact
      // times, however late this walk runs.
      const TimePoint comes = std::max(free_since_, placed.request.arrived);
      if (leaves(placed.request) - comes < kLeastTimeOnScreen) {
        placed.in_dialog = InDialog::gone;
        continue;
      }
      placed.in_dialog = InDialog::on_screen;
      placed.turn = ++turns_;
      placed.at_answer = freed_by_answer_ && comes == free_since_;
    }
    if (placed.in_dialog == InDialog::on_screen) {
      if (now < leaves(placed.request)) break;
      placed.in_dialog = InDialog::gone;
      free_since_ = leaves(placed.request);
      freed_by_answer_ = false;
    }
  }
  return now;
}

Places::iterator PendingRequests::shown() {
  return std::find_if(requests_.begin(), requests_.end(),
                      [](const PlacedRequest& placed) { return placed.in_dialog == InDialog::on_screen; });
}

void PendingRequests::count_change() {
  const auto found = shown();
  const std::uint64_t turn = found == requests_.end() ? 0 : found->turn;
  const std::string_view name = found == requests_.end() ? std::string_view() : found->request.name;
  if (turn == counted_turn_ && name == counted_name_) return;
  counted_turn_ = turn;
  counted_name_ = name;
  ++seq_;
}

DialogNews PendingRequests::current() {
  DialogNews news{seq_, std::nullopt, false};
  const auto found = shown();
  if (found != requests_.end()) news.on_screen = OnScreen{found->id, found->request.name, found->turn, leaves(found->request)};
  return news;
}

Admission PendingRequests::admit(const std::string& id, remote::PendingRequest request, TimePoint arrived) {
  std::lock_guard lock(mutex_);
  const TimePoint now = settle(arrived);
  request.arrived = arrived;
  prune_pending(requests_, now);
  if (drop_id(requests_, id)) {
    free_since_ = now;
    freed_by_answer_ = false;
  }
  auto own = std::find_if(requests_.begin(), requests_.end(),
                          [&](const PlacedRequest& placed) { return placed.request.sender_sign == request.sender_sign; });
  if (own != requests_.end() && own->in_dialog != InDialog::gone) {
    // Only the offer is new. The time stays the first offer's, so that offering again never keeps a request
    // in the dialog longer, and the id and the turn stay, so that the page neither asks anew nor waits anew,
    // and an answer already on its way takes this newest offer.
    request.arrived = own->request.arrived;
    own->request = std::move(request);
    count_change();
    return Admission{own->id, true, own->request.arrived, std::nullopt, take_news()};
  }
  Admission admission{id, false, arrived, std::nullopt, std::nullopt};
  // An older offer of the same sender that is gone from the dialog makes way for the newer one, which the
  // page takes as new; else, when every place is taken, the oldest request but the one on screen does,
  // since the person may be about to click on that one.
  auto gives_way = own;
  if (gives_way == requests_.end() && requests_.size() >= kMaxPendingRequests) gives_way = oldest_except(requests_, shown());
  if (gives_way != requests_.end()) {
    admission.withdrawn = Withdrawn{gives_way->id, std::move(gives_way->request), gives_way != own};
    requests_.erase(gives_way);
  }
  requests_.push_back(PlacedRequest{id, std::move(request)});
  settle(now);
  count_change();
  admission.news = take_news();
  return admission;
}

std::optional<remote::PendingRequest> PendingRequests::take(const std::string& id, TimePoint now) {
  std::lock_guard lock(mutex_);
  now = settle(now);
  auto found = std::find_if(requests_.begin(), requests_.end(), [&id](const PlacedRequest& placed) { return placed.id == id; });
  if (found == requests_.end()) return std::nullopt;
  if (found->in_dialog == InDialog::on_screen) {
    free_since_ = now;
    freed_by_answer_ = true;
  }
  remote::PendingRequest request = std::move(found->request);
  requests_.erase(found);
  settle(now);
  count_change();
  return request;
}

void PendingRequests::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  count_change();
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

DialogNews PendingRequests::dialog(TimePoint now) {
  std::lock_guard lock(mutex_);
  settle(now);
  count_change();
  return current();
}

std::optional<DialogNews> PendingRequests::news(TimePoint now) {
  std::lock_guard lock(mutex_);
  settle(now);
  count_change();
  return take_news();
}

std::optional<DialogNews> PendingRequests::take_news() {
  if (seq_ == told_seq_) return std::nullopt;
  DialogNews news = current();
  told_seq_ = seq_;
  if (news.on_screen && news.on_screen->turn > told_turn_) {
    const auto found = shown();
    news.raise = !found->at_answer;
    told_turn_ = news.on_screen->turn;
  }
  return news;
}

TimePoint PendingRequests::next_look(TimePoint now) {
  std::lock_guard lock(mutex_);
  now = settle(now);
  const auto found = shown();
  return found == requests_.end() ? now + kNoneOnScreenCheck : leaves(found->request);
}

bool PendingRequests::holds_request_of(const sync_proto::Key32& sender, TimePoint now) const {
  std::lock_guard lock(mutex_);
  return std::any_of(requests_.begin(), requests_.end(), [&](const PlacedRequest& placed) {
    return placed.request.sender_sign == sender && !request_expired(placed.request, now);
  });
}

}  // namespace dovra::app
