// The protocol labels of the envelope and the session code. They are mixed into signed, sealed or hashed
// data, so host, viewer and meeting point must hold the very same bytes: every program takes them from
// here (the two labels of the cryptographic layer live in sync-proto/labels.hpp).
#pragma once

#include <string_view>

namespace dovra::remote_proto {

// Lines 1 and 2 of every envelope's signed message text.
inline constexpr std::string_view kEnvelopeLabelLine1 = "dovra-rc-signed";
inline constexpr std::string_view kEnvelopeLabelLine2 = "message";
static_assert(kEnvelopeLabelLine1.size() == 15);
static_assert(kEnvelopeLabelLine2.size() == 7);

// Start of the sealed box's associated data for an envelope, before the recipient's signing key.
inline constexpr std::string_view kEnvelopeAdLabel = "dovra-rc-envelope-ad\n";
static_assert(kEnvelopeAdLabel.size() == 21);

// Start of the hashed input of the session code.
inline constexpr std::string_view kSessionCodeLabel = "dovra-rc-session-code-digits\n";
static_assert(kSessionCodeLabel.size() == 29);

}  // namespace dovra::remote_proto
