// Counts GStreamer's SCTP encoder finding its stack's send buffer full, after which it sleeps until the
// stack sends a packet or 100 ms passed: read from the encoder's own debug output, in the process that
// runs the connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include <gst/gst.h>

namespace dovra::remote::test {

// Counts the SCTP encoders' waits for room ("Sent only N of M remaining bytes, waiting"), every encoder
// in the process, for as long as it lives, and among them the full ones: those nothing ended before the
// encoder's own 100 ms timer, the link possibly standing idle meanwhile. A wait ends at the encoder's next
// line from the same thread. The encoders' debug output is switched on for that, and the default printer
// is held back meanwhile so that their line per packet does not flood the output.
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
  int count() const { return count_.load(); }
  int full() const { return full_.load(); }

 private:
  static void on_log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                     GstDebugMessage* message, gpointer data) {
    if (std::strcmp(gst_debug_category_get_name(category), "sctpenc") != 0) return;
    auto& self = *static_cast<SctpEncoderWaits*>(data);
    thread_local std::optional<std::chrono::steady_clock::time_point> waiting_since;
    const auto now = std::chrono::steady_clock::now();
    if (waiting_since && now - *waiting_since >= kFullWait) self.full_.fetch_add(1);
    waiting_since.reset();
    const gchar* text = gst_debug_message_get(message);
    if (text && std::strncmp(text, "Sent only ", 10) == 0) {
      self.count_.fetch_add(1);
      waiting_since = now;
    }
  }
  std::atomic<int> count_{0};
  std::atomic<int> full_{0};
};

}  // namespace dovra::remote::test
