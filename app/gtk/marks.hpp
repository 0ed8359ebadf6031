// Start-up marks for the benchmarks: when GLib's debug output is asked for this program
// (G_MESSAGES_DEBUG=dovra-remote, or all), it writes when each step of its start happened, the first
// painted frame of the main page that shows the ID among them. Otherwise nothing is written or watched.
#pragma once

#include <string_view>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace dovra::app::gtk {

// Writes "mark WHAT MICROSECONDS" (wall clock, since the epoch) as a debug message, if marks are wanted.
void mark(std::string_view what);

// If marks are wanted, watches the main page until it has painted the ID and marks "ID shown" then.
void mark_when_id_shown(WebKitUserContentManager* content);

}  // namespace dovra::app::gtk
