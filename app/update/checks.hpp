// The checks and wordings around an update that need no network: whether a package address lies under the
// maker's release prefix, and how an updater failure is told to the person.
#pragma once

#include <string>
#include <string_view>

namespace dovra::update {

// True only for an address that begins with `prefix` byte for byte, has no ".." after it, and holds none of
// '@', '\\', space, line feed, '?' or '#' anywhere.
bool is_trusted_update_url(std::string_view url, std::string_view prefix);

// A signature failure (the word in any case wins over everything), a connection failure ("dns", "connect",
// "network", "timed out"), or the text itself.
std::string update_error_text(std::string_view error_text);

}  // namespace dovra::update
