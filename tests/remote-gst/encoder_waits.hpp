// Counts GStreamer's SCTP encoder finding its stack's send buffer full, after which it sleeps until the
// stack sends a packet or 100 ms passed: read from the encoder's own debug output, in the process that
// runs the connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <gst/gst.h>

namespace dovra::remote::test {

// Counts the SCTP encoders' waits for room ("Sent only N of M remaining bytes, waiting"), every encoder
// in the process, for as long as it lives, and among them the full ones: those nothing ended before the
// encoder's own 100 ms timer, the link possibly standing idle meanwhile. A wait ends at the encoder's next
// line from the same thread. The encoders' debug output is switched on for that, and the default printer
// is held back meanwhile so that their line per packet does not flood the output.
//
// A full wait is not always a fault of the sender: a viewer that acknowledges nothing for 100 ms (a lost
// packet the stack waits to send again, a viewer starved of the processor) leaves the encoder nothing to
// wake it for. The stalled ones are the full waits the stack could have ended: the viewer's
// acknowledgements (as `acknowledged` counts them) freed room meanwhile, yet the encoder put out no packet,
// so nothing woke the wait. Only a sender that let the stack's buffer fill can cause one.
class SctpEncoderWaits {
 public:
  // A wait this long was ended by the encoder's timer, not by a packet going out.
  static constexpr std::chrono::milliseconds kFullWait{95};

  SctpEncoderWaits() {
    gst_init(nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(on_log, this, nullptr);
    gst_debug_set_threshold_for_name("sctpenc", GST_LEVEL_TRACE);
  }
  ~SctpEncoderWaits() {
    gst_debug_unset_threshold_for_name("sctpenc");
    gst_debug_remove_log_function(on_log);
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  }
  SctpEncoderWaits(const SctpEncoderWaits&) = delete;
  SctpEncoderWaits& operator=(const SctpEncoderWaits&) = delete;

  // The bytes the viewer has acknowledged so far, for telling stalled waits apart; until it is given, no
  // wait counts as stalled.
  void count_acknowledgements_by(std::function<std::uint64_t()> acknowledged) {
    std::lock_guard lock(mutex_);
    acknowledged_ = std::move(acknowledged);
  }

  int count() const { return count_.load(); }
  int full() const { return full_.load(); }
  int stalled() const { return stalled_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Wait {
    Clock::time_point since;
    const GstObject* encoder;
    std::optional<std::uint64_t> acknowledged;
  };

  static void on_log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject* object,
                     GstDebugMessage* message, gpointer data) {
    if (std::strcmp(gst_debug_category_get_name(category), "sctpenc") != 0) return;
    static_cast<SctpEncoderWaits*>(data)->on_line(object, gst_debug_message_get(message));
  }

  void on_line(GObject* object, const gchar* text) {
    thread_local std::optional<Wait> waiting;
    const auto now = Clock::now();
    if (waiting && now - waiting->since >= kFullWait) {
      full_.fetch_add(1);
      if (stalled(*waiting)) stalled_.fetch_add(1);
    }
    waiting.reset();
    if (!text || !object) return;
    if (std::strncmp(text, "Received output packet", 22) == 0) {
      std::lock_guard lock(mutex_);
      last_packet_[GST_OBJECT(object)] = now;
    } else if (std::strncmp(text, "Sent only ", 10) == 0) {
      // The wait is the pad's, the packets its element's.
      count_.fetch_add(1);
      waiting = Wait{now, GST_OBJECT_PARENT(GST_OBJECT(object)), acknowledged()};
    }
  }

  // Whether the viewer acknowledged bytes during the wait while its encoder put out nothing.
  bool stalled(const Wait& wait) {
    const std::optional<std::uint64_t> now = acknowledged();
    if (!wait.acknowledged || !now || *now == *wait.acknowledged) return false;
    std::lock_guard lock(mutex_);
    const auto last = last_packet_.find(wait.encoder);
    return last == last_packet_.end() || last->second <= wait.since;
  }

  std::optional<std::uint64_t> acknowledged() {
    std::function<std::uint64_t()> read;
    {
      std::lock_guard lock(mutex_);
      read = acknowledged_;
    }
    if (!read) return std::nullopt;
    return read();
  }

  std::atomic<int> count_{0};
  std::atomic<int> full_{0};
  std::atomic<int> stalled_{0};
  std::mutex mutex_;  // guards the two below
  std::function<std::uint64_t()> acknowledged_;
  std::map<const GstObject*, Clock::time_point> last_packet_;
};

}  // namespace dovra::remote::test
