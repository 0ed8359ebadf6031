// Reading and writing the clipboard's text and picture through the Clipboard port, and the watcher that
// sends this computer's clipboard to the viewer.
#include "remote-host/clipboard.hpp"

#include <algorithm>
#include <limits>

#include "remote-host/picture/png.hpp"
#include "remote-host/sink.hpp"
#include "remote-proto/clip_image.hpp"
#include "remote-proto/text.hpp"
#include "runtime/blocking.hpp"

namespace dovra::remote_host {
namespace {

namespace out = remote_proto::output;

bool offers(const std::vector<std::string>& formats, std::string_view format) {
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

std::vector<ClipboardEntry> text_entries(const std::string& text) {
  const Bytes bytes(text.begin(), text.end());
  return {{kUtf8StringFormat, bytes}, {kPlainUtf8Format, bytes}};
}

runtime::Task<void> send_picture(SessionChannel& peer, const Bytes& png, const std::optional<std::string>& text) {
  const auto pieces = remote_proto::split_clip_image(png);
  for (const auto& piece : pieces) {
    co_await wait_for_room(peer);
    remote_proto::Output message = out::ClipImage{piece.data, piece.last, piece.last ? text.value_or("") : ""};
    co_await send_output(peer, message);
  }
}

// The clipboard's text when it is 1 to kMaxClipboardText bytes long.
runtime::Task<std::optional<std::string>> usable_text(Clipboard& clipboard) {
  auto text = co_await read_clipboard_text(clipboard);
  if (text && (text->empty() || text->size() > kMaxClipboardText)) text.reset();
  co_return text;
}

runtime::Task<std::optional<Bytes>> usable_picture(Clipboard& clipboard, runtime::Runtime& rt) {
  auto picture = co_await read_clipboard_image(clipboard, rt);
  if (picture && picture->size() > remote_proto::kClipImageLimit) picture.reset();
  co_return picture;
}

// A change is sent unless the session itself wrote it: then the viewer sent it, or the sequence number
// is the one the session stored after its write.
bool changed_elsewhere(LastClipboardSequence& last, const ClipboardSequence& now) {
  const std::uint32_t before = last.exchange(now.number);
  return before != now.number && !now.written_here;
}

}  // namespace

runtime::Task<std::optional<std::string>> read_clipboard_text(Clipboard& clipboard) {
  const auto formats = co_await clipboard.formats();
  std::optional<Bytes> bytes;
  for (const char* format : {kUtf8StringFormat, kPlainUtf8Format}) {
    if (!offers(formats, format)) continue;
    bytes = co_await clipboard.read_format(format);
    break;
  }
  if (!bytes) co_return std::nullopt;
  const auto end = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()),
                             static_cast<std::size_t>(end - bytes->begin()));
  co_return remote_proto::utf8_prefix_lossy(raw, std::numeric_limits<std::size_t>::max());
}

runtime::Task<std::optional<Bytes>> read_clipboard_image(Clipboard& clipboard, runtime::Runtime& rt) {
  const auto formats = co_await clipboard.formats();
  if (offers(formats, kPngFormat)) {
    auto png = co_await clipboard.read_format(kPngFormat);
    co_return png;
  }
  if (!offers(formats, kBmpFormat)) co_return std::nullopt;
  auto file = co_await clipboard.read_format(kBmpFormat);
  if (!file) co_return std::nullopt;
  auto convert = [bmp = std::move(*file)]() -> std::optional<Bytes> {
    const auto bitmap = bitmap_of_bmp_file(bmp);
    if (!bitmap) return std::nullopt;
    return bitmap_to_png(*bitmap);
  };
  auto converted = co_await runtime::run_blocking(rt.blocking_pool(), std::move(convert));
  if (!converted) co_return std::nullopt;
  co_return std::move(*converted);
}

runtime::Task<void> write_clipboard_text(Clipboard& clipboard, std::string text) {
  co_await clipboard.set_data(text_entries(text));
}

runtime::Task<void> write_clipboard_image(Clipboard& clipboard, runtime::Runtime& rt, Bytes png,
                                          std::optional<std::string> text) {
  auto shared = std::make_shared<const Bytes>(std::move(png));
  auto convert = [shared]() -> std::optional<Bytes> {
    auto entry = png_to_bitmap_entry(*shared);
    if (!entry) return std::nullopt;
    return bmp_file(*entry, kBitmapEntryHeaderBytes);
  };
  auto bitmap = co_await runtime::run_blocking(rt.blocking_pool(), std::move(convert));
  std::vector<ClipboardEntry> entries{{kPngFormat, *shared}};
  if (bitmap && *bitmap) entries.push_back({kBmpFormat, std::move(**bitmap)});
  if (text && !text->empty()) {
    auto texts = text_entries(*text);
    entries.insert(entries.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
  }
  co_await clipboard.set_data(std::move(entries));
}

runtime::Task<void> watch_clipboard(StopFlag stop, std::shared_ptr<LastClipboardSequence> last,
                                    std::shared_ptr<SessionChannel> peer, std::shared_ptr<Clipboard> clipboard,
                                    runtime::Runtime& rt) {
  while (!stop->load()) {
    co_await runtime::sleep_for(kClipboardLookInterval);
    // Recorded before the contents are read: a change that cannot be read is not tried again.
    if (!changed_elsewhere(*last, clipboard->sequence())) continue;
    const auto text = co_await usable_text(*clipboard);
    const auto picture = co_await usable_picture(*clipboard, rt);
    if (picture) {
      co_await send_picture(*peer, *picture, text);
    } else if (text) {
      remote_proto::Output message = out::Clipboard{*text};
      co_await send_output(*peer, message);
    }
  }
}

}  // namespace dovra::remote_host
