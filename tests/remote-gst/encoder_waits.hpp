// Counts GStreamer's SCTP encoder finding its stack's send buffer full, after which it sleeps a fixed
// 100 ms: read from the encoder's own debug output, in the process that runs the connections.
#pragma once

#include <atomic>
#include <cstring>

#include <gst/gst.h>

namespace dovra::remote::test {

// Counts the SCTP encoders' waits for room ("Sent only N of M remaining bytes, waiting"), every encoder
// in the process, for as long as it lives. The encoders' debug output is switched on for that, and the
// default printer is held back meanwhile so that their line per packet does not flood the output.
class SctpEncoderWaits {
 public:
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

 private:
  static void on_log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                     GstDebugMessage* message, gpointer data) {
    if (std::strcmp(gst_debug_category_get_name(category), "sctpenc") != 0) return;
    const gchar* text = gst_debug_message_get(message);
    if (text && std::strncmp(text, "Sent only ", 10) == 0) static_cast<SctpEncoderWaits*>(data)->count_.fetch_add(1);
  }
  std::atomic<int> count_{0};
};

}  // namespace dovra::remote::test
