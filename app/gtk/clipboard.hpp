// The desktop's clipboard on X11 through GTK: the CLIPBOARD selection, read and written on the thread
// that runs GTK's main loop (GTK does the selection protocol, large transfers and owner changes). Runtime
// tasks post their work there and wait with a deadline, never holding a thread of the runtime.
#pragma once

#include <chrono>
#include <memory>

#include "remote-host/ports.hpp"

namespace dovra::app::gtk {

// How long a read may take: asking for the formats, or one format's bytes (a picture of tens of
// megabytes comes in many parts from its owner).
inline constexpr auto kClipboardReadLimit = std::chrono::seconds(5);
// How long a write may take until its change of owner is counted: all of it happens inside this program
// and the X server.
inline constexpr auto kClipboardWriteLimit = std::chrono::seconds(1);

// Must be called on the thread that runs GTK's main loop, after GTK is initialised; the clipboard is
// served there as long as the loop runs.
std::shared_ptr<remote_host::Clipboard> gtk_clipboard();

}  // namespace dovra::app::gtk
