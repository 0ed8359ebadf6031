// Fuzzes the reading of control messages. A message whose kind the host also sends, with the same fields,
// is written back with write_output and must read again to the same value; a released "restart" message
// must hold no password any more.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "remote-proto/control.hpp"

namespace {

using namespace dovra::remote_proto;

std::optional<Output> same_shape(const Input& message) {
  if (const auto* m = std::get_if<input::Chat>(&message)) return output::Chat{m->text};
  if (const auto* m = std::get_if<input::Clipboard>(&message)) return output::Clipboard{m->text};
  if (const auto* m = std::get_if<input::ClipImage>(&message)) return output::ClipImage{m->data, m->last, m->text};
  if (const auto* m = std::get_if<input::File>(&message)) return output::File{m->id, m->name, m->size};
  if (const auto* m = std::get_if<input::Chunk>(&message)) return output::Chunk{m->id, m->data};
  if (const auto* m = std::get_if<input::FileDone>(&message)) return output::FileDone{m->id};
  if (const auto* m = std::get_if<input::FileCancel>(&message)) return output::FileCancel{m->id, m->reason};
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = deserialize_input(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  if (const auto written = same_shape(*read)) {
    const auto again = deserialize_input(write_output(*written));
    if (!again || !(*again == *read)) std::abort();
  }
  wipe_input_secrets(*read);
  if (const auto* restart = std::get_if<input::Restart>(&*read); restart && !restart->password.view().empty()) {
    std::abort();
  }
  return 0;
}
