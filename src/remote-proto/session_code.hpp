// The session code the person reads to the supporter, and the display forms of code and ID.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dovra::remote_proto {

std::string session_code(std::span<const std::uint8_t, 32> signing_public, std::span<const std::uint8_t, 32> sealing_public,
                         std::span<const std::uint8_t, 16> salt);
std::string format_code(std::string_view code);
std::string format_id(std::string_view id);

}  // namespace dovra::remote_proto
