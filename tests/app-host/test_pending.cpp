// The pending requests on a test clock: their age limits, what a newcomer costs and what it renews, and
// the rule that no sender, with one key or many, at any rate, can take the dialog from the person.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/host/pending.hpp"

namespace dovra::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

remote::PendingRequest from_sender(std::uint32_t sender, std::string name = "") {
  remote::PendingRequest request;
  std::memcpy(request.sender_sign.data(), &sender, sizeof sender);
  request.name = std::move(name);
  return request;
}

std::uint32_t sender_of(const remote::PendingRequest& request) {
  std::uint32_t sender = 0;
  std::memcpy(&sender, request.sender_sign.data(), sizeof sender);
  return sender;
}

// Whether the admission brought a request on screen where none was, as the listener learns it.
bool came_on_screen(const Admission& admission) { return admission.news && admission.news->raise; }

TEST(PrunePending, DropsRequestsOf115SecondsAndMore) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* id;
    std::chrono::steady_clock::duration age;
    bool kept;
  };
  const Case cases[] = {
      {"new", 0s, true},          {"114.9", 114'900ms, true}, {"115.0", 115s, false},
      {"200", 200s, false},       {"later", -5s, true},  // arrived after `now`: age 0
  };
  std::vector<PlacedRequest> pending;
  for (const auto& c : cases) {
    pending.push_back(PlacedRequest{c.id, {}});
    pending.back().request.arrived = now - c.age;
  }
  prune_pending(pending, now);
  for (const auto& c : cases) {
    const bool kept = std::any_of(pending.begin(), pending.end(), [&](const PlacedRequest& p) { return p.id == c.id; });
    EXPECT_EQ(kept, c.kept) << c.id;
  }
}

TEST(PendingRequestsAdmit, TheNewestGetsInAndWhatItRenewedOrWhatGaveWayIsNamed) {
  const auto start = std::chrono::steady_clock::now();
  struct Step {
    const char* id;
    std::uint32_t sender;
    std::chrono::seconds arrived;
    const char* waits_in;   // the id the request waits under afterwards
    const char* withdrawn;  // "" when nothing gave way
    bool displaced;
    bool comes_on_screen;
    std::size_t waiting;    // afterwards
  };
  const Step steps[] = {
      {"a1", 1, 0s, "a1", "", false, true, 1},
      {"b", 2, 1s, "b", "", false, false, 2},
      {"a2", 1, 2s, "a1", "", false, false, 2},  // its sender offered again: the newer offer renews a1
      {"c", 3, 3s, "c", "", false, false, 3},
      {"d", 4, 4s, "d", "", false, false, 4},
      {"e", 5, 5s, "e", "", false, false, 5},
      {"f", 6, 6s, "f", "", false, false, 6},
      {"g", 7, 7s, "g", "", false, false, 7},
      {"h", 8, 8s, "h", "", false, false, kMaxPendingRequests},
      {"i", 9, 9s, "i", "b", true, false, kMaxPendingRequests},  // full: the oldest but the one on screen gives way
      {"a3", 1, 10s, "a1", "", false, false, kMaxPendingRequests},  // full, and its sender waits: renewed
      {"j", 10, 11s, "j", "c", true, false, kMaxPendingRequests},
      // a1 (first offered at 0 s, however often renewed) and d to f have expired by now and make room
      // unreported: the page drops them by their age itself. The others are past the dialog's limit, so this
      // one comes to the front.
      {"k", 11, 121s, "k", "", false, true, 5},
      // g has expired too; h, past the dialog's limit but not yet expired, gives way to its sender's newer
      // offer, which the page takes as new, behind k on screen.
      {"h2", 8, 122s, "h2", "h", false, false, 4},
  };
  PendingRequests pending;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    const Admission admission = pending.admit(step.id, from_sender(step.sender, step.id), start + step.arrived);
    EXPECT_EQ(admission.id, step.waits_in);
    EXPECT_EQ(admission.renewed, admission.id != step.id);
    EXPECT_EQ(admission.withdrawn ? admission.withdrawn->id : "", step.withdrawn);
    if (admission.withdrawn) {
      EXPECT_EQ(admission.withdrawn->displaced, step.displaced);
      EXPECT_EQ(admission.withdrawn->request.name, admission.withdrawn->id);
    }
    EXPECT_EQ(came_on_screen(admission), step.comes_on_screen);
    EXPECT_EQ(pending.size(), step.waiting);
  }
  for (const char* id : {"i", "j", "k", "h2"}) EXPECT_TRUE(pending.take(id).has_value()) << id;
}

// A full list: a (sender 1) arrived first and is on screen, b to h (senders 2 to 8) one second apart after
// it. Then come the offers of a case, each from its own sender (9 and on) unless it names one.
TEST(PendingRequestsAdmit, TheRequestOnScreenKeepsItsPlaceWhileTheDialogShowsIt) {
  struct Offer {
    std::uint32_t sender;
    milliseconds at;
    const char* waits_in;   // "" for the newcomer's own id
    const char* withdrawn;  // "" when nothing gave way
    bool displaced;
    bool comes_on_screen;
  };
  struct Case {
    const char* what;
    std::vector<Offer> offers;
  } const cases[] = {
      {"a stranger just before 110 s: the oldest after the one on screen gives way",
       {{9, 109'999ms, "", "b", true, false}}},
      {"from 110 s a has left the dialog, and b to h with it (too little left to come on screen): a gives way "
       "like any other, and the newcomer comes on screen",
       {{9, 110'000ms, "", "a", true, true}}},
      {"a's newer offer renews it on screen, so the next stranger displaces b",
       {{1, 50'000ms, "a", "", false, false}, {9, 50'000ms, "", "b", true, false}}},
      {"a's newer offer once a has left the dialog is new, and on screen; the next stranger displaces b",
       {{1, 110'500ms, "", "a", false, true}, {9, 110'500ms, "", "b", true, false}}},
      {"with every request past the dialog's limit, the newcomer comes to the front",
       {{9, 117'500ms, "", "", false, true}}},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PendingRequests pending;
    for (std::uint32_t i = 0; i < kMaxPendingRequests; ++i) {
      const std::string id(1, static_cast<char>('a' + i));
      pending.admit(id, from_sender(i + 1), start + std::chrono::seconds(i));
    }
    int n = 0;
    for (const Offer& offer : c.offers) {
      const std::string id = "new " + std::to_string(++n);
      const Admission admission = pending.admit(id, from_sender(offer.sender), start + offer.at);
      EXPECT_EQ(admission.id, *offer.waits_in ? offer.waits_in : id) << n;
      EXPECT_EQ(admission.withdrawn ? admission.withdrawn->id : "", offer.withdrawn) << n;
      if (admission.withdrawn) {
        EXPECT_EQ(admission.withdrawn->displaced, offer.displaced) << n;
      }
      EXPECT_EQ(came_on_screen(admission), offer.comes_on_screen) << n;
    }
  }
}

// The dialog on a test clock, as the listener and the page see it: offers at their times, each followed by
// the listener's word to the page; the clock's own look when the dialog asks for it (next_look), read at the
// first 10 ms step from then; the person answering, if at all, the request the page shows as soon as the
// page lets them (kArmingMs after it came on screen) and a little later, each answer followed by its word.
// What the page shows is what the words say, heard at once; the window comes forward when a word says so.
class Dialog {
 public:
  static constexpr milliseconds kStep{10};
  // The person answers this long after a request comes on screen: the page's 1 s wait and a moment to click.
  static constexpr milliseconds kAnswerAfter{1200};

  explicit Dialog(bool answering) : answering_(answering) {}

  void offer(std::uint32_t sender, milliseconds at, const std::string& name) {
    const Admission admission = pending_.admit(std::to_string(++ids_), from_sender(sender, name), start_ + at);
    first_ids_.try_emplace(sender, admission.id);
    first_offers_.try_emplace(admission.id, at);
    if (tell(at, admission.news)) admitted_raises_.push_back(at);
  }
  // Lets the clock run up to `at`, looking every step before it; offers made at `at` come before the look
  // at `at`.
  void run_to(milliseconds at) {
    for (; now_ < at; now_ += kStep) look();
  }

  struct Shown {
    std::string id;
    milliseconds from;
    milliseconds until{-1};  // -1 while still shown
    bool answered = false;
  };
  const std::vector<Shown>& shown() const { return shown_; }
  struct Answer {
    std::string id;
    milliseconds at;
    std::uint32_t sender;
    std::string name;
  };
  const std::vector<Answer>& answers() const { return answers_; }
  const std::vector<milliseconds>& raised_at() const { return raised_at_; }
  int raises() const { return static_cast<int>(raised_at_.size()); }
  std::string first_id_of(std::uint32_t sender) const {
    auto found = first_ids_.find(sender);
    return found == first_ids_.end() ? std::string() : found->second;
  }

  // What every run must show, whatever was offered: a request on screen stays at least kLeastTimeOnScreen
  // unless answered, never past kRequestShownFor after its first offer, and never comes back; the window
  // comes forward only as a request comes on screen, and by the clock at most once per kLeastTimeOnScreen;
  // the words' count grows by one with every change.
  void expect_the_rule_held() const {
    std::map<std::string, int> showings;
    for (const Shown& s : shown_) {
      SCOPED_TRACE("request " + s.id + " from " + std::to_string(s.from.count()) + " ms");
      EXPECT_EQ(++showings[s.id], 1) << "came back on screen";
      if (s.until.count() < 0) continue;
      if (!s.answered) {
        EXPECT_GE(s.until - s.from, kLeastTimeOnScreen) << "on screen too short to be answered";
      }
      EXPECT_LE(s.until, first_offers_.at(s.id) + kRequestShownFor);
    }
    std::optional<milliseconds> last_by_clock;
    for (const milliseconds at : raised_at_) {
      const bool as_shown = std::any_of(shown_.begin(), shown_.end(), [at](const Shown& s) { return s.from == at; });
      EXPECT_TRUE(as_shown) << "raised at " << at.count() << " ms with no request coming on screen";
      if (std::find(admitted_raises_.begin(), admitted_raises_.end(), at) != admitted_raises_.end()) continue;
      if (last_by_clock) {
        EXPECT_GE(at - *last_by_clock, kLeastTimeOnScreen) << "raised by the clock too soon again";
      }
      last_by_clock = at;
    }
    for (std::size_t i = 1; i < seqs_.size(); ++i) EXPECT_EQ(seqs_[i], seqs_[i - 1] + 1) << "a change went untold";
  }

 private:
  // Tells the page the dialog's news at `at`, as whoever changed it does; whether the window came forward.
  bool tell(milliseconds at) { return tell(at, pending_.news(start_ + at)); }
  bool tell(milliseconds at, const std::optional<DialogNews>& news) {
    if (!news) return false;
    seqs_.push_back(news->seq);
    const std::string id = news->on_screen ? news->on_screen->id : std::string();
    const bool showing = !shown_.empty() && shown_.back().until.count() < 0;
    if (showing && shown_.back().id != id) shown_.back().until = at;
    if (!id.empty() && (!showing || shown_.back().id != id)) shown_.push_back(Shown{id, at});
    if (news->raise) raised_at_.push_back(at);
    return news->raise;
  }

  void look() {
    const auto now = start_ + now_;
    if (now >= next_look_) {
      tell(now_);
      next_look_ = pending_.next_look(now);
    }
    const bool showing = !shown_.empty() && shown_.back().until.count() < 0;
    if (!answering_ || !showing || now_ - shown_.back().from < kAnswerAfter) return;
    // The person answers what the page shows; the next request, if any, is on screen in the same moment.
    const std::string id = shown_.back().id;
    auto taken = pending_.take(id, now);
    ASSERT_TRUE(taken) << "the page showed " << id << ", which no longer waits";
    answers_.push_back(Answer{id, now_, sender_of(*taken), taken->name});
    shown_.back().until = now_;
    shown_.back().answered = true;
    tell(now_);
  }

  bool answering_;
  PendingRequests pending_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_look_ = start_;
  milliseconds now_{0};
  std::uint64_t ids_ = 0;
  std::map<std::uint32_t, std::string> first_ids_;
  std::map<std::string, milliseconds> first_offers_;
  std::vector<Shown> shown_;
  std::vector<Answer> answers_;
  std::vector<milliseconds> raised_at_;
  std::vector<milliseconds> admitted_raises_;
  std::vector<std::uint64_t> seqs_;
};

// One key re-offering as fast as the meeting point lets it, its request on screen or waiting behind
// another: the request keeps its id while on screen, so the page's wait is not restarted, the person's
// answer at 1.2 s takes its newest offer, it leaves the dialog 110 s after its first offer however often
// it renews it, and the supporter who waits behind comes on screen next when the person answers. Nobody
// answering, the stranger's request never comes on screen again, nor on screen too late.
TEST(PendingRequestsRule, OneKeyReofferingNeitherJamsNorHoldsTheDialog) {
  constexpr std::uint32_t kEarlier = 1;    // another request, on screen first in the rows "behind another"
  constexpr std::uint32_t kStranger = 2;
  constexpr std::uint32_t kSupporter = 3;  // offers once, at 1 s, behind the stranger's first offer
  constexpr milliseconds kFirstOffer{100};
  constexpr milliseconds kEnd{130'000};
  struct Row {
    const char* what;
    milliseconds every;
    bool behind_another;
  } const rows[] = {
      {"every 0.5 s, on screen", 500ms, false},
      {"every 0.9 s, on screen", 900ms, false},
      {"every 0.5 s, behind another", 500ms, true},
      {"every 0.9 s, behind another", 900ms, true},
  };
  const auto play = [&](const Row& row, Dialog& dialog) {
    if (row.behind_another) dialog.offer(kEarlier, 0ms, "earlier");
    int n = 0;
    bool supporter_sent = false;
    for (milliseconds at = kFirstOffer; at < kEnd; at += row.every) {
      if (!supporter_sent && at >= 1s) {
        dialog.run_to(1s);
        dialog.offer(kSupporter, 1s, "supporter");
        supporter_sent = true;
      }
      dialog.run_to(at);
      dialog.offer(kStranger, at, "stranger " + std::to_string(++n));
    }
    dialog.run_to(kEnd);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      SCOPED_TRACE("nobody answers");
      Dialog dialog(false);
      play(row, dialog);
      dialog.expect_the_rule_held();
      const std::string stranger = dialog.first_id_of(kStranger);
      const auto& shown = dialog.shown();
      const auto span = std::find_if(shown.begin(), shown.end(), [&](const Dialog::Shown& s) { return s.id == stranger; });
      // The dialog is empty from when the first request on screen leaves until the stranger's next offer,
      // a new request then, comes on screen.
      const milliseconds empty = row.behind_another ? kRequestShownFor : kFirstOffer + kRequestShownFor;
      const milliseconds next_offer = kFirstOffer + (empty - kFirstOffer + row.every - 1ms) / row.every * row.every;
      ASSERT_EQ(shown.size(), 2u);
      EXPECT_EQ(shown[1].from, next_offer);
      if (row.behind_another) {
        // Behind a request of 110 s it could only come on screen with 0.1 s left: it leaves unshown, and the
        // supporter with it.
        EXPECT_EQ(span, shown.end());
      } else {
        ASSERT_NE(span, shown.end()) << "the stranger's request never came on screen";
        EXPECT_EQ(span->from, kFirstOffer);
        EXPECT_EQ(span->until, kFirstOffer + kRequestShownFor);
      }
      EXPECT_EQ(dialog.raises(), 2) << "one for each request that came on screen where none was";
    }
    {
      SCOPED_TRACE("the person declines the stranger and then allows the supporter");
      Dialog dialog(true);
      play(row, dialog);
      dialog.expect_the_rule_held();
      const auto& answers = dialog.answers();
      const std::size_t stranger_at = row.behind_another ? 1 : 0;
      ASSERT_GE(answers.size(), stranger_at + 2);
      const auto& declined = answers[stranger_at];
      EXPECT_EQ(declined.id, dialog.first_id_of(kStranger));
      EXPECT_EQ(declined.sender, kStranger);
      // Its newest offer: the one sent last before the answer.
      const auto offers_before = (declined.at - kFirstOffer) / row.every + 1;
      EXPECT_EQ(declined.name, "stranger " + std::to_string(offers_before));
      EXPECT_EQ(declined.at, (row.behind_another ? Dialog::kAnswerAfter : kFirstOffer) + Dialog::kAnswerAfter);
      // Its next offer is a new request behind the supporter, who comes on screen and is answered next.
      EXPECT_EQ(answers[stranger_at + 1].sender, kSupporter);
      EXPECT_EQ(answers[stranger_at + 1].at, declined.at + Dialog::kAnswerAfter);
    }
  }
}

// A supporter's request is on screen and a stranger offers from a fresh key again and again for 20 s: the
// request on screen never changes, and the window came forward once, for it.
TEST(PendingRequestsRule, AFloodOfKeysBehindTheRequestOnScreenNeitherChangesItNorRaisesTheWindow) {
  constexpr auto kFlood = 20s;
  for (const int per_second : {1, 8, 50}) {
    SCOPED_TRACE(per_second);
    Dialog dialog(false);
    dialog.offer(0, 0ms, "supporter");
    const auto every = milliseconds(1000 / per_second);
    std::uint32_t stranger = 1;
    for (milliseconds at = every; at <= kFlood; at += every) {
      dialog.run_to(at);
      dialog.offer(stranger++, at, "stranger");
    }
    dialog.run_to(kFlood);
    ASSERT_EQ(dialog.shown().size(), 1u) << "the request on screen changed " << dialog.shown().size() - 1 << " times";
    EXPECT_EQ(dialog.shown().front().id, dialog.first_id_of(0));
    EXPECT_EQ(dialog.raises(), 1);
  }
}

// Eight fresh keys offer one after another and nobody answers. When the first leaves at 110 s, a request
// behind it comes on screen only with kLeastTimeOnScreen left; the others leave unshown, and the window
// comes forward only for those that came on screen. Printed: each request on screen, from when and how long.
TEST(PendingRequestsRule, AChainOfRequestsComesOnScreenOnlyWithTimeToBeAnswered) {
  struct Row {
    const char* what;
    milliseconds apart;
    std::vector<std::uint32_t> on_screen;  // the senders whose requests came on screen, in order
  } const rows[] = {
      {"0.2 s apart", 200ms, {0}},
      {"1 s apart", 1000ms, {0}},
      // At 110 s the second has 5 s left and leaves; the third has 10 s and comes on screen, and so on.
      {"5 s apart", 5000ms, {0, 2, 4, 6}},
      {"in one reply (0 ms apart)", 0ms, {0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Dialog dialog(false);
    for (std::uint32_t key = 0; key < kMaxPendingRequests; ++key) {
      const milliseconds at = row.apart * key;
      dialog.run_to(at);
      dialog.offer(key, at, "key " + std::to_string(key));
    }
    dialog.run_to(200s);
    dialog.expect_the_rule_held();
    std::vector<std::uint32_t> senders;
    std::string figures;
    for (const auto& s : dialog.shown()) {
      for (std::uint32_t key = 0; key < kMaxPendingRequests; ++key)
        if (dialog.first_id_of(key) == s.id) senders.push_back(key);
      figures += " [" + s.id + " " + std::to_string(s.from.count()) + "+" + std::to_string((s.until - s.from).count()) + " ms]";
    }
    EXPECT_EQ(senders, row.on_screen);
    EXPECT_EQ(dialog.raises(), static_cast<int>(row.on_screen.size()));
    std::printf("[ figures ] chain %s: %zu on screen:%s; %d raises\n", row.what, dialog.shown().size(), figures.c_str(),
                dialog.raises());
  }
}

// The page's own checks (tests/ui/request-line.json) play into the page what this side tells it for each
// row's offers and answers, with delays on the way: here the same offers and answers, on this side's clock
// with the clock's looks, must tell the page exactly those words, at those times, and never push out the
// request they put on the page's screen. A row that disagrees is printed as this side tells it.
TEST(PendingRequestsRule, TellsThePageWhatThePageTableSays) {
  std::ifstream file(std::string(DOVRA_SOURCE_DIR) + "/tests/ui/request-line.json");
  ASSERT_TRUE(file) << "the page's rows are not there";
  const auto table = nlohmann::json::parse(file);
  const milliseconds watch{table["watchMs"].get<std::int64_t>()};
  int replayed = 0;
  for (const auto& row : table["rows"]) {
    SCOPED_TRACE(row["case"].get<std::string>());
    ++replayed;
    // Offers and answers in time order, offers first at the same moment.
    std::vector<std::tuple<std::int64_t, int, std::string>> steps;
    for (const auto& o : row["offers"]) steps.emplace_back(o[0].get<std::int64_t>(), 0, o[1].get<std::string>());
    if (row.contains("answers"))
      for (const auto& a : row["answers"]) steps.emplace_back(a[0].get<std::int64_t>(), 1, a[1].get<std::string>());
    std::stable_sort(steps.begin(), steps.end());

    PendingRequests pending;
    const auto start = std::chrono::steady_clock::now();
    std::map<std::string, std::uint32_t> senders;  // by key
    std::map<std::string, std::string> keys;       // by request id
    std::map<std::string, std::string> current;    // a key's newest request id
    nlohmann::json told = nlohmann::json::array();
    std::string page_shows;  // once every word has reached it
    const auto tell = [&](milliseconds at, std::optional<DialogNews> news) {
      if (!news) return;
      nlohmann::json word = nlohmann::json::array({at.count(), news->seq});
      if (news->on_screen) {
        const auto left = std::chrono::duration_cast<milliseconds>(news->on_screen->leaves - (start + at));
        word.push_back(keys.at(news->on_screen->id));
        word.push_back(news->on_screen->turn);
        word.push_back(left.count());
      } else {
        word.insert(word.end(), {nullptr, nullptr, nullptr});
      }
      word.push_back(news->raise);
      told.push_back(word);
      page_shows = news->on_screen ? news->on_screen->id : std::string();
    };
    auto next_look = start;
    const auto run_to = [&](milliseconds at) {
      // The clock looks exactly when the dialog asks it to.
      while (next_look <= start + at) {
        const auto look = std::chrono::duration_cast<milliseconds>(next_look - start);
        tell(look, pending.news(next_look));
        next_look = pending.next_look(next_look);
      }
    };
    int n = 0;
    for (const auto& [at_ms, kind, key] : steps) {
      const milliseconds at{at_ms};
      run_to(at - 1ms);
      if (kind == 0) {
        const auto sender = senders.emplace(key, static_cast<std::uint32_t>(senders.size())).first->second;
        const std::string id = key + "#" + std::to_string(++n);
        const Admission admission = pending.admit(id, from_sender(sender, "Person " + key), start + at);
        if (admission.withdrawn && admission.withdrawn->displaced) {
          EXPECT_NE(admission.withdrawn->id, page_shows) << "pushed out the request on the page's screen at " << at_ms;
        }
        keys.emplace(admission.id, key);
        current[key] = admission.id;
        tell(at, admission.news);
      } else {
        ASSERT_TRUE(current.count(key)) << "an answer to " << key << ", never offered";
        pending.take(current[key], start + at);
        tell(at, pending.news(start + at));
      }
    }
    run_to(watch);
    EXPECT_EQ(told, row["announced"]) << "this side tells: " << told.dump();
  }
  EXPECT_GE(replayed, 8) << "the page's table lost its rows";
}

}  // namespace
}  // namespace dovra::app
