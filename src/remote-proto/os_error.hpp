// The text a person sees for a failed system call: the system's own message and its number.
#pragma once

#include <string>
#include <system_error>

namespace dovra::remote_proto::os {

inline std::string error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

inline std::string error_text(int error) { return error_text(std::error_code(error, std::system_category())); }

}  // namespace dovra::remote_proto::os
