// The viewer's pointer, wheel and key messages as the screen component's input events: buttons by the
// viewer's numbers, keys by their W3C code names through the key-code table.
#pragma once

#include <optional>

#include "remote-proto/control.hpp"
#include "screen/injector.hpp"

namespace dovra::remote_host {

// The event a message stands for; nothing for other kinds and for key names the table does not know.
// Button 0 is the left one, 2 the right one, any other number the middle one.
std::optional<screen::InputEvent> input_event(const remote_proto::Input& input);

}  // namespace dovra::remote_host
