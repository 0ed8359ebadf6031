// Control messages of a session's data channel: `Input` (what the viewer sends) with its strict reader,
// `Output` (what the host sends) with its byte-exact writer, and the release of an Input, which wipes the
// password of a "restart" message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync-proto/result.hpp"
#include "sync-proto/secret.hpp"

namespace dovra::remote_proto {

// The viewer's messages, by tag. An absent field takes its default (Move/Down/Up/Key `m` 0, Down/Up `n` 1,
// ClipImage `last` false and `text` empty, FileCancel `reason` empty); every other field is required.
// `x`, `y` are fractions of the shown screen; `n` and `m` are read but unused.
namespace input {
struct Move {
  double x = 0;
  double y = 0;
  std::uint8_t m = 0;
  bool operator==(const Move&) const = default;
};
struct Down {
  double x = 0;
  double y = 0;
  std::uint8_t b = 0;
  std::uint8_t n = 1;
  std::uint8_t m = 0;
  bool operator==(const Down&) const = default;
};
struct Up {
  double x = 0;
  double y = 0;
  std::uint8_t b = 0;
  std::uint8_t n = 1;
  std::uint8_t m = 0;
  bool operator==(const Up&) const = default;
};
struct Scroll {
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  std::string code;
  bool down = false;
  std::uint8_t m = 0;
  bool operator==(const Key&) const = default;
};
struct Keyframe {
  bool operator==(const Keyframe&) const = default;
};
struct Quality {
  bool relay = false;
  bool operator==(const Quality&) const = default;
};
struct Picture {
  std::uint8_t level = 0;
  bool operator==(const Picture&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct ClipImage {
  std::string data;
  bool last = false;
  std::string text;
  bool operator==(const ClipImage&) const = default;
};
struct Chat {
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct Display {
  std::uint32_t id = 0;
  bool operator==(const Display&) const = default;
};
struct File {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const File&) const = default;
};
struct Chunk {
  std::uint32_t id = 0;
  std::string data;
  bool operator==(const Chunk&) const = default;
};
struct FileDone {
  std::uint32_t id = 0;
  bool operator==(const FileDone&) const = default;
};
struct FileCancel {
  std::uint32_t id = 0;
  std::string reason;
  bool operator==(const FileCancel&) const = default;
};
struct Restart {
  sync_proto::SecretString password;  // zeroed, whole allocation, when wiped or destroyed
  bool operator==(const Restart& other) const { return password == other.password.view(); }
};
}  // namespace input

using Input = std::variant<input::Move, input::Down, input::Up, input::Scroll, input::Key, input::Keyframe,
                           input::Quality, input::Picture, input::Clipboard, input::ClipImage, input::Chat,
                           input::Display, input::File, input::Chunk, input::FileDone, input::FileCancel,
                           input::Restart>;

// One screen as the viewer's display list shows it; written with the keys "id", "w" and "h".
struct DisplayInfo {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayInfo&) const = default;
};

// The host's messages, by tag; every field is written, in the order declared here.
namespace output {
struct Hello {
  std::string os;
};
struct Mode {
  bool control = false;
};
struct Screen {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
struct Bye {
  std::string reason;
};
struct Clipboard {
  std::string text;
};
struct ClipImage {
  std::string data;
  bool last = false;
  std::string text;
};
struct Chat {
  std::string text;
};
struct Displays {
  std::vector<DisplayInfo> list;
  std::uint32_t current = 0;
};
struct File {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
};
struct Chunk {
  std::uint32_t id = 0;
  std::string data;
};
struct FileDone {
  std::uint32_t id = 0;
};
struct FileCancel {
  std::uint32_t id = 0;
  std::string reason;
};
struct FileSaved {
  std::uint32_t id = 0;
  std::string name;
};
// Defined for hosts that can restart themselves; never sent by this one.
struct Restartable {
  bool filevault = false;
};
struct Restarting {
  bool ok = false;
  std::string reason;
};
struct Notice {
  std::string kind;
  bool on = false;
};
}  // namespace output

using Output = std::variant<output::Hello, output::Mode, output::Screen, output::Bye, output::Clipboard,
                            output::ClipImage, output::Chat, output::Displays, output::File, output::Chunk,
                            output::FileDone, output::FileCancel, output::FileSaved, output::Restartable,
                            output::Restarting, output::Notice>;

// Reads one whole data-channel message: an object with the tag "t" among its members, or an array whose
// first element is the tag and whose next elements are the fields in order. Fails with a text for the log.
Result<Input, std::string> deserialize_input(std::string_view message);

// Compact JSON, "t" first and the fields in their declared order. Never fails; a string that is not valid
// UTF-8 (a file name from disk may not be) has each bad byte replaced by U+FFFD so the text stays JSON.
std::string write_output(const Output& output);
std::string write_display_info(const DisplayInfo& display);

// Wipes what the message holds of secrets (a "restart" password, its whole allocation) in place; the
// memory itself goes back when the Input is destroyed, which wipes again.
void wipe_input_secrets(Input& input);

}  // namespace dovra::remote_proto
