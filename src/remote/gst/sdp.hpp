// Reading the few things the peer needs from SDP text: which of the offer's payload types carries the
// screen codec, and what an agreed description negotiated for one media section. webrtcbin matches H.264
// entries without looking at their profile, so the choice is made here from the text itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/webrtc.hpp"

namespace dovra::remote::gst {

// The first payload type of the offer's first video section whose codec, clock rate and format
// parameters match `codec`: for H.264 the packetization mode and the profile (profile_idc and its
// constraint flags; the level may differ).
std::optional<std::uint8_t> find_offered_payload_type(std::string_view sdp, const CodecCapability& codec);

// The codecs of the section with this media id, in the order of its m-line, as "kind/NAME" MIME types;
// empty when the section is missing, rejected (port 0) or does not send.
std::vector<NegotiatedCodec> negotiated_codecs_of(std::string_view sdp, std::string_view mid);

// A format-parameter value ("profile-level-id" in "a=1;profile-level-id=42e01f"), if present.
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key);

}  // namespace dovra::remote::gst
