// The protocol labels owned by the cryptographic layer. Both are mixed into signed or derived data, so
// host, viewer and meeting point must hold the very same bytes: every program takes them from here.
#pragma once

#include <string_view>

namespace dovra::sync_proto {

// First line of every signed meeting-point request text.
inline constexpr std::string_view kRequestSigningLabel = "dovra-rc-req1";
static_assert(kRequestSigningLabel.size() == 13);

// HKDF info of the sealed box's key derivation.
inline constexpr std::string_view kBoxKeyLabel = "dovra-rc-sealed-box";
static_assert(kBoxKeyLabel.size() == 19);

}  // namespace dovra::sync_proto
