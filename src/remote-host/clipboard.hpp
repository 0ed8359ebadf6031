// Clipboard sync of a control session: what the desktop's clipboard holds, read as text and as a PNG
// picture, and written from what the viewer sent; and `watch_clipboard`, the task that sends the viewer
// every change copied on this computer. The formats are X11's, through the Clipboard port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote-host/ports.hpp"
#include "remote-host/slot.hpp"
#include "runtime/runtime.hpp"

namespace dovra::remote_host {

// The longest text sent or taken, in UTF-8 bytes: the viewer's own limit.
inline constexpr std::size_t kMaxClipboardText = 60000;
// How often the watcher looks at the clipboard's sequence number.
inline constexpr auto kClipboardLookInterval = std::chrono::milliseconds(700);

// Formats: text as UTF-8 under both of its usual names (read in this order), a picture as PNG or, from
// programs that offer no PNG, as a BMP file.
inline constexpr const char* kUtf8StringFormat = "UTF8_STRING";
inline constexpr const char* kPlainUtf8Format = "text/plain;charset=utf-8";
inline constexpr const char* kPngFormat = "image/png";
inline constexpr const char* kBmpFormat = "image/bmp";

// The clipboard sequence number the session saw last, shared by the session task and its watcher so that
// what the session writes is not sent back. Each use is one short lock with no wait inside.
class LastClipboardSequence {
 public:
  explicit LastClipboardSequence(std::uint32_t start) : value_(start) {}
  void set(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    value_ = number;
  }
  // Stores `number` and gives back the number it replaced.
  std::uint32_t exchange(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, number);
  }

 private:
  std::mutex mutex_;
  std::uint32_t value_;
};

// The text on the clipboard, up to its first NUL, ill-formed UTF-8 replaced by U+FFFD; none when the
// clipboard holds no text or did not answer.
runtime::Task<std::optional<std::string>> read_clipboard_text(Clipboard& clipboard);
// The picture on the clipboard as PNG: the PNG on offer unchanged and unchecked, else the BMP on offer
// converted (on the blocking pool); none when there is neither, or it cannot be read or converted.
runtime::Task<std::optional<Bytes>> read_clipboard_image(Clipboard& clipboard, runtime::Runtime& rt);
// Puts the text on the clipboard (an empty text too).
runtime::Task<void> write_clipboard_text(Clipboard& clipboard, std::string text);
// Puts the PNG on the clipboard unchanged, then as a bitmap composed over white when it decodes, then the
// text when there is one and it is not empty; in that order of preference.
runtime::Task<void> write_clipboard_image(Clipboard& clipboard, runtime::Runtime& rt, Bytes png,
                                          std::optional<std::string> text);

// Every 700 ms, when the clipboard changed and the change did not come from this program's own write,
// sends the viewer its picture in pieces (the text on the last) or else its text. Ends at the stop flag.
runtime::Task<void> watch_clipboard(StopFlag stop, std::shared_ptr<LastClipboardSequence> last,
                                    std::shared_ptr<SessionChannel> peer, std::shared_ptr<Clipboard> clipboard,
                                    runtime::Runtime& rt);

}  // namespace dovra::remote_host
