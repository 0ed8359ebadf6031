// Wiping of secret material, through a call the optimiser may not drop.
#include "sync-proto/secret.hpp"

#include <sodium.h>

namespace dovra::sync_proto {

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

void wipe(std::string& text) {
  // Growing to the capacity never reallocates, and it writes zeros over the spare bytes behind the text;
  // the text itself is zeroed next. Only then is the length set back to zero.
  text.resize(text.capacity(), '\0');
  sodium_memzero(text.data(), text.size());
  text.clear();
}

void SecretString::wipe() { sync_proto::wipe(text_); }

}  // namespace dovra::sync_proto
