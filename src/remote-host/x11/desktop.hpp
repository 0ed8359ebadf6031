// The session's desktop on an X11 display: screens, capture and input through the screen component's
// X11 backend, and keep-awake through the screen-saver extension.
#pragma once

#include <memory>

#include "remote-host/ports.hpp"

namespace dovra::remote_host {

std::unique_ptr<Desktop> x11_desktop();

}  // namespace dovra::remote_host
